#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "text/stop_reason.h"

namespace wordids {

// A buffered output file that remembers its first error.
//
// How often it is flushed depends on what it is: a regular file is written
// in large blocks; a terminal at every line end, for the person watching;
// anything else (a pipe, a FIFO, a socket, a device) when its buffer fills,
// when the run is about to wait for more input (the conversion calls
// flush() then), and at the end, so that a reader on the other side never
// waits for ids of input that has arrived, without a system call per line.
//
// After a failed write the file takes no more bytes; error() then holds the
// errno, flush() and close() return false, and the run's StopReason, if
// given, is told.
class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

  enum class Flushing { kBlocks, kLines, kWhenWaiting };

  // Takes ownership of `fd`; a write error goes to `stop` as output `index`.
  explicit OutputFile(int fd, StopReason* stop = nullptr, int index = 0);

  // Writes from `offset` on with pwrite(), leaving the descriptor's position
  // alone, so that several processes can write one file side by side.
  void write_at(std::uint64_t offset) { position_ = static_cast<off_t>(offset); }
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);

  // Writes whole lines, each ended by a line feed, flushing after each line
  // when the file is a terminal.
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

  // Flushes, then writes `bytes` at `offset` of the file, over what is
  // there (a header known only at the end); the position stays where it was.
  bool patch(std::uint64_t offset, std::string_view bytes);

  // Bytes handed to the file so far, flushed or not.
  std::uint64_t bytes_written() const { return flushed_ + used_; }
  int fd() const { return fd_; }

  Flushing flushing() const { return flushing_; }
  // Flushed at every line end: a terminal.
  bool line_flushed() const { return flushing_ == Flushing::kLines; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  void write_through(const char* data, std::size_t size);
  // Writes all of it at `position` (pwrite), moved on past it, or with
  // write() where the descriptor stands when `position` is -1.
  void write_all(const char* data, std::size_t size, off_t& position);

  void fail(int error);

  int fd_;
  off_t position_ = -1;  // where pwrite() writes next, or -1 for write()
  StopReason* stop_;
  int index_;
  Flushing flushing_;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes that went out of the buffer
};

}  // namespace wordids
