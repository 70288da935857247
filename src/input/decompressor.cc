#include "input/decompressor.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "input/read_fully.h"

namespace wordids {

namespace {

unsigned char* bytes_of(const char* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); }

// The bytes from `begin` to `end`, or 2^31 - 1 if more: what a library
// that counts in 32 bits is given at a time.
unsigned bytes_for_32_bits(const char* begin, const char* end) {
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
        // Zero bytes after the last member pad it (as tape blocks do), as
        // gzip -d takes them; any other byte after them is bad data.
        if (*in == 0 || padding_) {
          padding_ = true;
          while (in < in_end && *in == 0) ++in;
          if (in == in_end) break;
          error_ = "bytes after the zero bytes that pad the last gzip member";
          return false;
        }
        // Another member follows.
        start_member();
      }
      state_.next_in = bytes_of(in);
      state_.avail_in = bytes_for_32_bits(in, in_end);
      if (!header_read_) {
        // The member's header, read here into a header kept from call to
        // call: isal_inflate() reads it into one of its own each call, and
        // loses what it had read of a header split between calls (its
        // flags), then reads bytes never written.
        const int read = isal_read_gzip_header(&state_, &header_);
        header_taken_ += static_cast<std::uint64_t>(reinterpret_cast<const char*>(state_.next_in) - in);
        in = reinterpret_cast<const char*>(state_.next_in);
        if (read == ISAL_END_INPUT) break;
        if (read != ISAL_DECOMP_OK) {
          error_ = read == ISAL_INCORRECT_CHECKSUM ? "a gzip member whose header checksum is wrong"
                                                   : "bytes that are not a gzip member";
          // The bad data is the would-be member, from its first byte.
          bad_bytes_taken_ = header_taken_;
          return false;
        }
        header_read_ = true;
      }
      state_.next_out = bytes_of(out);
      state_.avail_out = bytes_for_32_bits(out, out_end);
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
    if (!in_member_) return true;
    error_ = "truncated gzip data";
    // A member cut in its header is placed where it begins.
    if (!header_read_) bad_bytes_taken_ = header_taken_;
    return false;
  }

 private:
  void start_member() {
    isal_inflate_init(&state_);
    // The deflate data, then the trailer's checksum and length, checked.
    state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
    isal_gzip_header_init(&header_);
    header_read_ = false;
    header_taken_ = 0;
    in_member_ = true;
  }
  inflate_state state_{};
  isal_gzip_header header_{};
  bool header_read_ = false;
  std::uint64_t header_taken_ = 0;  // bytes of this member's header taken
  bool in_member_ = false;
  bool padding_ = false;  // zero bytes after the last member
};

// The frames of zstd data walked as libzstd takes their bytes: their
// headers, blocks and checksums, to refuse what libzstd refuses only in
// one of its ways of decoding (a block of no bytes that is not a raw one),
// so that a verdict does not depend on how the bytes come.
class ZstdFrameWalk {
 public:
  // Takes the next `size` bytes libzstd took; false at a block it would
  // refuse whole.
  bool take(const char* bytes, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    while (size > 0) {
      if (stage_ == Stage::kLost) return true;
      if (skip_ > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(skip_, size);
        skip_ -= n;
        p += n;
        size -= static_cast<std::size_t>(n);
        if (skip_ == 0) done_skipping();
        continue;
      }
      field_[have_++] = *p++;
      --size;
      if (have_ == want_ && !field_done()) return false;
    }
    return true;
  }

 private:
  enum class Stage { kMagic, kSkippableSize, kDescriptor, kHeader, kBlockHeader, kBody, kChecksum, kLost };

  void expect(Stage stage, std::size_t bytes) {
    stage_ = stage;
    want_ = bytes;
    have_ = 0;
  }
  static std::uint32_t le32(const unsigned char* b) {
    return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  }
  // A field of want_ bytes is whole; false for a compressed block of none.
  bool field_done() {
    switch (stage_) {
      case Stage::kMagic: {
        const std::uint32_t magic = le32(field_);
        if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
          expect(Stage::kSkippableSize, 4);
        } else if (magic == 0xFD2FB528u) {
          expect(Stage::kDescriptor, 1);
        } else {
          stage_ = Stage::kLost;  // libzstd refuses it itself
        }
        return true;
      }
      case Stage::kSkippableSize:
        stage_ = Stage::kBody;
        skip_ = le32(field_);
        after_body_ = Stage::kMagic;
        if (skip_ == 0) done_skipping();
        return true;
      case Stage::kDescriptor: {
        const unsigned d = field_[0];
        const bool single = (d >> 5) & 1;
        checksum_ = (d >> 2) & 1;
        static constexpr unsigned kDictionary[] = {0, 1, 2, 4};
        static constexpr unsigned kContentSize[] = {0, 2, 4, 8};
        const unsigned fcs = (d >> 6) == 0 ? (single ? 1 : 0) : kContentSize[d >> 6];
        stage_ = Stage::kHeader;
        skip_ = (single ? 0 : 1) + kDictionary[d & 3] + fcs;
        if (skip_ == 0) done_skipping();
        return true;
      }
      case Stage::kBlockHeader: {
        const std::uint32_t header = field_[0] | (std::uint32_t{field_[1]} << 8) | (std::uint32_t{field_[2]} << 16);
        const bool last = header & 1;
        const unsigned type = (header >> 1) & 3;
        const std::uint32_t block = header >> 3;
        // A compressed block of no bytes, or a run of no bytes: libzstd
        // refuses one only when it has the whole frame, the other only
        // block by block; no encoder writes either (an empty block is a
        // raw one).
        if ((type == 2 || type == 1) && block == 0) return false;
        if (type == 3) {
          stage_ = Stage::kLost;
          return true;
        }
        stage_ = Stage::kBody;
        skip_ = type == 1 ? 1 : block;
        after_body_ = last ? (checksum_ ? Stage::kChecksum : Stage::kMagic) : Stage::kBlockHeader;
        if (skip_ == 0) done_skipping();
        return true;
      }
      case Stage::kChecksum:
        expect(Stage::kMagic, 4);
        return true;
      default:
        return true;
    }
  }
  // The bytes skipped (a header's rest, a block's body) are all taken.
  void done_skipping() {
    if (stage_ == Stage::kHeader) {
      expect(Stage::kBlockHeader, 3);
    } else if (stage_ == Stage::kBody) {
      expect(after_body_, after_body_ == Stage::kChecksum ? 4 : after_body_ == Stage::kMagic ? 4 : 3);
    }
  }

  Stage stage_ = Stage::kMagic;
  Stage after_body_ = Stage::kMagic;
  unsigned char field_[4] = {};
  std::size_t have_ = 0;
  std::size_t want_ = 4;
  std::uint64_t skip_ = 0;
  bool checksum_ = false;
};

class ZstdDecompressor final : public Decompressor {
 public:
  ZstdDecompressor() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecompressor() override { ZSTD_freeDStream(stream_); }

  // Each call is given the bytes the decoder says its next step needs, so
  // that it decodes one block a call: a call that fails gives back none of
  // what it wrote, and a frame's last block would otherwise be lost with
  // the checksum after it, or every block of a file in one call.
  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    ZSTD_outBuffer output{out, static_cast<std::size_t>(out_end - out), 0};
    std::size_t used = 0;
    const std::size_t size = static_cast<std::size_t>(in_end - in);
    do {
      ZSTD_inBuffer input{in + used, std::min(size - used, next_), 0};
      const std::size_t written = output.pos;
      const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(result)) {
        // What came out before the bad data is kept.
        in += used + input.pos;
        out += output.pos;
        frame_taken_ += input.pos;
        error_ = std::string("corrupt zstd data (") + ZSTD_getErrorName(result) + ")";
        // Bad data in place of a frame's header (bytes after the last
        // frame) begins where that frame would.
        if (!frame_output_) bad_bytes_taken_ = frame_taken_;
        return false;
      }
      if (header_.size() < kFrameStart) {
        header_.append(in + used, std::min(input.pos, kFrameStart - header_.size()));
      }
      if (!walk_.take(in + used, input.pos)) {
        in += used + input.pos;
        out += output.pos;
        error_ = "corrupt zstd data (Data corruption detected)";
        return false;
      }
      used += input.pos;
      frame_taken_ += input.pos;
      frame_bytes_ += output.pos - written;
      if (output.pos > written) frame_output_ = true;
      // 0: a frame ends here, its bytes all written. A call that did
      // nothing says only what the next frame would need.
      const bool moved = input.pos > 0 || output.pos > written;
      if (moved) in_frame_ = result != 0;
      if (moved && result == 0) {
        // The size the header promised. libzstd checks it when it has the
        // whole frame at once, but not block by block when the last block
        // is empty: checked here, the verdict is the same however the
        // bytes come.
        const unsigned long long promised = ZSTD_getFrameContentSize(header_.data(), header_.size());
        if (promised != ZSTD_CONTENTSIZE_UNKNOWN && promised != ZSTD_CONTENTSIZE_ERROR && promised != frame_bytes_) {
          in += used;
          out += output.pos;
          error_ = "corrupt zstd data (Data corruption detected)";
          return false;
        }
        frame_taken_ = 0;
        frame_output_ = false;
        frame_bytes_ = 0;
        header_.clear();
      }
      next_ = result == 0 ? kFrameStart : std::max<std::size_t>(result, 1);
      if (!moved) break;
    } while (used < size && output.pos < output.size);
    in += used;
    out += output.pos;
    return true;
  }
  bool finish() override {
    if (!in_frame_) return true;
    error_ = "truncated zstd data";
    if (!frame_output_) bad_bytes_taken_ = frame_taken_;
    return false;
  }

 private:
  // A frame's first step reads at most this much: its longest header.
  static constexpr std::size_t kFrameStart = 18;
  ZSTD_DStream* stream_;
  ZstdFrameWalk walk_;
  std::size_t next_ = kFrameStart;  // the bytes the next step needs
  bool in_frame_ = false;
  std::uint64_t frame_taken_ = 0;  // bytes of the frame under way taken
  bool frame_output_ = false;      // whether it gave any byte yet
  std::uint64_t frame_bytes_ = 0;  // the bytes it gave
  std::string header_;             // its first bytes, up to a header's longest
};

class XzDecompressor final : public Decompressor {
 public:
  XzDecompressor() { start_stream(); }
  ~XzDecompressor() override { lzma_end(&stream_); }

  // Streams one after another, as xz writes and reads them, with the zero
  // bytes of stream padding between and after them; each stream is decoded
  // on its own, so that bad data after one is placed where it begins.
  bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) override {
    do {
      if (!in_stream_) {
        if (in == in_end) break;
        if (*in == 0) {
          while (in < in_end && *in == 0) {
            ++in;
            ++padding_;
          }
          continue;
        }
        if (padding_ % 4 != 0) return fail_at(0, "xz stream padding that is not a multiple of 4 bytes");
        start_stream();
      }
      if (broken_) return fail_at(0, "no memory for the xz decoder");
      stream_.next_in = reinterpret_cast<const std::uint8_t*>(in);
      stream_.avail_in = static_cast<std::size_t>(in_end - in);
      stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
      stream_.avail_out = static_cast<std::size_t>(out_end - out);
      const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
      stream_taken_ += static_cast<std::uint64_t>(reinterpret_cast<const char*>(stream_.next_in) - in);
      if (reinterpret_cast<char*>(stream_.next_out) > out) stream_output_ = true;
      in = reinterpret_cast<const char*>(stream_.next_in);
      out = reinterpret_cast<char*>(stream_.next_out);
      if (result == LZMA_STREAM_END) {
        in_stream_ = false;
        padding_ = 0;
      } else if (result != LZMA_OK) {
        return fail_at(stream_output_ ? 0 : stream_taken_, message(result));
      }
    } while (in < in_end && out < out_end);
    return true;
  }
  bool finish() override {
    if (in_stream_) {
      error_ = "truncated xz data";
      if (!stream_output_) bad_bytes_taken_ = stream_taken_;
      return false;
    }
    if (padding_ % 4 != 0) {
      error_ = "xz stream padding that is not a multiple of 4 bytes";
      return false;
    }
    return true;
  }

 private:
  void start_stream() {
    // No memory limit but the one the file sets.
    broken_ = lzma_stream_decoder(&stream_, UINT64_MAX, 0) != LZMA_OK;
    in_stream_ = true;
    stream_taken_ = 0;
    stream_output_ = false;
  }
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
  bool fail_at(std::uint64_t bad_taken, const char* why) {
    error_ = why;
    bad_bytes_taken_ = bad_taken;
    return false;
  }
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool broken_ = false;
  bool in_stream_ = true;
  std::uint64_t padding_ = 0;       // zero bytes since the last stream
  std::uint64_t stream_taken_ = 0;  // bytes of the stream under way taken
  bool stream_output_ = false;      // whether it gave any byte yet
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
      stream_.avail_in = bytes_for_32_bits(in, in_end);
      stream_.next_out = out;
      stream_.avail_out = bytes_for_32_bits(out, out_end);
      const int result = BZ2_bzDecompress(&stream_);
      stream_taken_ += static_cast<std::uint64_t>(stream_.next_in - in);
      if (stream_.next_out > out) stream_output_ = true;
      in = stream_.next_in;
      out = stream_.next_out;
      if (result == BZ_STREAM_END) {
        in_stream_ = false;
      } else if (result != BZ_OK) {
        error_ = result == BZ_DATA_ERROR_MAGIC ? "bytes that are not a bzip2 stream"
                 : result == BZ_MEM_ERROR      ? "no memory for the bzip2 decoder"
                                               : "corrupt bzip2 data";
        // Bad data before any byte of a stream came out (bytes after the
        // last stream) begins where that stream would.
        if (!stream_output_) bad_bytes_taken_ = stream_taken_;
        return false;
      }
    } while (in < in_end && out < out_end);
    return true;
  }
  bool finish() override {
    if (!in_stream_) return true;
    error_ = "truncated bzip2 data";
    if (!stream_output_) bad_bytes_taken_ = stream_taken_;
    return false;
  }

 private:
  void start_stream() {
    std::memset(&stream_, 0, sizeof stream_);
    started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    in_stream_ = true;
    stream_taken_ = 0;
    stream_output_ = false;
  }
  bz_stream stream_{};
  std::uint64_t stream_taken_ = 0;  // bytes of the stream under way taken
  bool stream_output_ = false;      // whether it gave any byte yet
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
  const auto starts_at = [&head](std::size_t at, std::string_view magic) {
    return head.size() >= at && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x1f\x8b")) return Format::kGzip;
  if (starts("\x28\xb5\x2f\xfd")) return Format::kZstd;
  // A skippable frame (magic 0x184D2A50 to 0x184D2A5F, little-endian),
  // which pzstd writes before every frame.
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 && starts_at(1, "\x2a\x4d\x18")) {
    return Format::kZstd;
  }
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
