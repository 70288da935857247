#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace wordids {

// A buffered output file that remembers its first error.
//
// A regular file is written in large blocks. Anything else (a pipe, a FIFO, a
// terminal, a device) is flushed at every line end, so that a reader on the
// other side sees each line as soon as it is complete; stdio would line-buffer
// only a terminal.
//
// After a failed write the file takes no more bytes; error() then holds the
// errno, and flush() and close() return false.
class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

  // Takes ownership of `fd`.
  explicit OutputFile(int fd);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);

  // Writes whole lines, each ended by a line feed, flushing after each line
  // when the file is line-flushed.
  void write_lines(std::string_view lines);

  // Room for at least `n` bytes at the end of the buffer (n <= kBufferSize);
  // commit(p) then keeps the bytes written up to p.
  char* reserve(std::size_t n) {
    if (kBufferSize - used_ < n) flush();
    return buffer_.get() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

  bool flush();
  // Flushes and closes; false if any write or the close failed.
  bool close();

  bool line_flushed() const { return line_flushed_; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  void write_through(const char* data, std::size_t size);

  int fd_;
  bool line_flushed_;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace wordids
