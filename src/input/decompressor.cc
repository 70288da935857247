#include "input/decompressor.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "text/read_fully.h"

namespace wordids {

namespace {

unsigned char* bytes_of(const char* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); }

// A piece of at most 2^31 bytes, for the libraries that count in 32 bits.
unsigned piece(const char* begin, const char* end) {
  return static_cast<unsigned>(std::min<std::ptrdiff_t>(end - begin, INT_MAX));
}

// gzip with ISA-L's inflater, which inflates English text at about three
// times zlib's speed here (bench/RESULTS.md): the one stream of a gzip
// file is inflated in order, on one thread, and at zlib's speed that
// thread, not the conversion, would set the run's pace.
class GzipDecompressor final : public Decompressor {
 public:
  GzipDecompressor() { start_member(); }

  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    do {
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        if (in == in_end) break;
        // Another member follows.
        start_member();
      }
      state_.next_in = bytes_of(in);
      state_.avail_in = piece(in, in_end);
      if (!header_read_) {
        // The member's header, read here into a header kept from call to
        // call: isal_inflate() reads it into one of its own each call, and
        // loses what it had read of a header that came in pieces (its
        // flags), then reads bytes never written.
        const int read = isal_read_gzip_header(&state_, &header_);
        in = reinterpret_cast<const char*>(state_.next_in);
        if (read == ISAL_END_INPUT) break;
        if (read != ISAL_DECOMP_OK) {
          error_ = read == ISAL_INCORRECT_CHECKSUM ? "a gzip member whose header checksum is wrong"
                                                   : "bytes that are not a gzip member";
          return false;
        }
        header_read_ = true;
      }
      state_.next_out = bytes_of(out);
      state_.avail_out = piece(out, out_end);
      const int result = isal_inflate(&state_);
      in = reinterpret_cast<const char*>(state_.next_in);
      out = reinterpret_cast<char*>(state_.next_out);
      in_member_ = state_.block_state != ISAL_BLOCK_FINISH;
      if (result < 0) {
        error_ = result == ISAL_INCORRECT_CHECKSUM ? "a gzip member whose checksum is wrong"
                 : result == ISAL_INVALID_WRAPPER  ? "bytes that are not a gzip member"
                                                   : "corrupt gzip data";
        return false;
      }
    } while (in < in_end && out < out_end);
    return true;
  }
  bool finish() override {
    if (in_member_) error_ = "truncated gzip data";
    return !in_member_;
  }

 private:
  void start_member() {
    isal_inflate_init(&state_);
    // The deflate data, then the trailer's checksum and length, checked.
    state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
    isal_gzip_header_init(&header_);
    header_read_ = false;
    in_member_ = true;
  }
  inflate_state state_{};
  isal_gzip_header header_{};
  bool header_read_ = false;
  bool in_member_ = false;
};

class ZstdDecompressor final : public Decompressor {
 public:
  ZstdDecompressor() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecompressor() override { ZSTD_freeDStream(stream_); }

  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    ZSTD_inBuffer input{in, static_cast<std::size_t>(in_end - in), 0};
    ZSTD_outBuffer output{out, static_cast<std::size_t>(out_end - out), 0};
    do {
      const std::size_t taken = input.pos;
      const std::size_t written = output.pos;
      const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(result)) {
        error_ = std::string("corrupt zstd data (") + ZSTD_getErrorName(result) + ")";
        return false;
      }
      // 0: a frame ends here, its bytes all written. A call that did
      // nothing says only what the next frame would need.
      if (input.pos > taken || output.pos > written) in_frame_ = result != 0;
    } while (input.pos < input.size && output.pos < output.size);
    in += input.pos;
    out += output.pos;
    return true;
  }
  bool finish() override {
    if (in_frame_) error_ = "truncated zstd data";
    return !in_frame_;
  }

 private:
  ZSTD_DStream* stream_;
  bool in_frame_ = false;
};

class XzDecompressor final : public Decompressor {
 public:
  XzDecompressor() {
    // Streams one after another, as xz itself reads them; no memory limit
    // but the one the file sets.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) broken_ = true;
  }
  ~XzDecompressor() override { lzma_end(&stream_); }

  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    if (broken_) {
      error_ = "no memory for the xz decoder";
      return false;
    }
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(in);
    stream_.avail_in = static_cast<std::size_t>(in_end - in);
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
    stream_.avail_out = static_cast<std::size_t>(out_end - out);
    const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
    in = reinterpret_cast<const char*>(stream_.next_in);
    out = reinterpret_cast<char*>(stream_.next_out);
    if (result != LZMA_OK && result != LZMA_STREAM_END) return fail(result);
    return true;
  }
  bool finish() override {
    // Concatenated streams: only told that no more bytes come does the
    // decoder say whether the last stream is whole.
    char sink[1];
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(sink);
    stream_.avail_out = 0;
    const lzma_ret result = lzma_code(&stream_, LZMA_FINISH);
    if (result == LZMA_STREAM_END) return true;
    error_ = result == LZMA_OK || result == LZMA_BUF_ERROR ? "truncated xz data" : message(result);
    return false;
  }

 private:
  static const char* message(lzma_ret result) {
    switch (result) {
      case LZMA_FORMAT_ERROR:
        return "bytes that are not an xz stream";
      case LZMA_DATA_ERROR:
        return "corrupt xz data";
      case LZMA_MEM_ERROR:
        return "no memory for the xz decoder";
      case LZMA_OPTIONS_ERROR:
        return "xz options that cannot be read";
      default:
        return "corrupt xz data";
    }
  }
  bool fail(lzma_ret result) {
    error_ = message(result);
    return false;
  }
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool broken_ = false;
};

class Bzip2Decompressor final : public Decompressor {
 public:
  Bzip2Decompressor() { start_stream(); }
  ~Bzip2Decompressor() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }

  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    do {
      if (!in_stream_) {
        if (in == in_end) break;
        // Another stream follows.
        BZ2_bzDecompressEnd(&stream_);
        start_stream();
      }
      stream_.next_in = const_cast<char*>(in);
      stream_.avail_in = piece(in, in_end);
      stream_.next_out = out;
      stream_.avail_out = piece(out, out_end);
      const int result = BZ2_bzDecompress(&stream_);
      in = stream_.next_in;
      out = stream_.next_out;
      if (result == BZ_STREAM_END) {
        in_stream_ = false;
      } else if (result != BZ_OK) {
        error_ = result == BZ_DATA_ERROR_MAGIC ? "bytes that are not a bzip2 stream"
                 : result == BZ_MEM_ERROR      ? "no memory for the bzip2 decoder"
                                               : "corrupt bzip2 data";
        return false;
      }
    } while (in < in_end && out < out_end);
    return true;
  }
  bool finish() override {
    if (in_stream_) error_ = "truncated bzip2 data";
    return !in_stream_;
  }

 private:
  void start_stream() {
    std::memset(&stream_, 0, sizeof stream_);
    started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    in_stream_ = true;
  }
  bz_stream stream_{};
  bool started_ = false;
  bool in_stream_ = true;
};

}  // namespace

bool Decompressor::starts_compressed(int fd, std::uint64_t offset) {
  char head[6];
  const ssize_t got = read_fully(fd, head, sizeof head, static_cast<std::int64_t>(offset));
  return got > 0 && recognize(std::string_view(head, static_cast<std::size_t>(got))) != Format::kNone;
}

Decompressor::Format Decompressor::recognize(std::string_view head) {
  const auto starts = [&head](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b")) return Format::kGzip;
  if (starts("\x28\xb5\x2f\xfd")) return Format::kZstd;
  if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return Format::kXz;
  if (head.size() >= 4 && starts("BZh") && head[3] >= '1' && head[3] <= '9') return Format::kBzip2;
  return Format::kNone;
}

const char* Decompressor::name(Format format) {
  switch (format) {
    case Format::kGzip:
      return "gzip";
    case Format::kZstd:
      return "zstd";
    case Format::kXz:
      return "xz";
    case Format::kBzip2:
      return "bzip2";
    case Format::kNone:
      break;
  }
  return "plain";
}

std::unique_ptr<Decompressor> Decompressor::make(Format format) {
  switch (format) {
    case Format::kGzip:
      return std::make_unique<GzipDecompressor>();
    case Format::kZstd:
      return std::make_unique<ZstdDecompressor>();
    case Format::kXz:
      return std::make_unique<XzDecompressor>();
    case Format::kBzip2:
      return std::make_unique<Bzip2Decompressor>();
    case Format::kNone:
      break;
  }
  return nullptr;
}

}  // namespace wordids
