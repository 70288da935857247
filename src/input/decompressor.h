#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wordids {

// Inflates one compressed file, block by block, with bounded memory: gzip
// (any number of members), zstd (any number of frames), xz (streams, as
// xz writes them one after another) and bzip2 (streams likewise). The
// format comes from the file's first bytes, never from its name.
class Decompressor {
 public:
  enum class Format { kNone, kGzip, kZstd, kXz, kBzip2 };

  // The format whose magic bytes `head` begins with; kNone for any other
  // bytes, which are read as they are. `head` holds the first 6 bytes or
  // all there are.
  static Format recognize(std::string_view head);
  // Whether the bytes of the regular file `fd` from `offset` on begin with
  // a compressed format's magic bytes.
  static bool starts_compressed(int fd, std::uint64_t offset);
  static const char* name(Format format);
  static std::unique_ptr<Decompressor> make(Format format);

  virtual ~Decompressor() = default;

  // Takes compressed bytes from `in` (advanced past those used) and writes
  // inflated bytes to `out` (advanced past those written) until one runs
  // out. False on data that is not the format's: error() says why.
  virtual bool inflate(const char*& in, const char* in_end, char*& out, char* out_end) = 0;
  // Called until it writes nothing once the input has run out, so that the
  // last bytes come out; then finish().
  // Whether the bytes taken, all the file has, end a whole member, frame or
  // stream; a file that ends elsewhere is truncated (error() says so).
  virtual bool finish() = 0;
  const std::string& error() const { return error_; }
  // After a failure: how many of the bytes taken belong to the bad data,
  // which began that many bytes before where `in` was left (the start of a
  // member or frame whose header is not one, or of bytes after the last).
  std::uint64_t bad_bytes_taken() const { return bad_bytes_taken_; }

 protected:
  std::string error_;
  std::uint64_t bad_bytes_taken_ = 0;
};

}  // namespace wordids
