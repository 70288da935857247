#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace wordids {

class InputStream;

// Where a reader's bytes come from.
struct InputSource {
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
  // Bytes in memory, `size` of them followed by padding NUL bytes, in
  // place of a descriptor: tokens are views into them.
  const char* data = nullptr;
  int fd = -1;
  // In place of a descriptor, read in order: the inputs of a list, or
  // inflated ones.
  InputStream* stream = nullptr;
  // Or bytes in memory without padding after them (a caller's buffer),
  // `size` of them, copied a block at a time into the reader's own.
  const char* unpadded = nullptr;
  // With `positioned`, the bytes from `offset` on are read with pread(),
  // and the descriptor's position is left alone; otherwise read() takes
  // them from wherever the descriptor stands.
  bool positioned = false;
  std::uint64_t offset = 0;
  // How many bytes there are, when known. With `range`, reading stops
  // after them; otherwise it goes on to the end of the input, and an end
  // before them means that the input shrank while it was read.
  std::uint64_t size = kUnknownSize;
  bool range = false;
  // Whether these bytes begin the input, so that a line feed as their
  // first byte is a line end. A later range begins after a separator.
  bool starts_input = true;
};

// The reads of a source's descriptor, for a TokenReader: positioned or in
// order, never past a range's end, and, for an input that may make a read
// wait (a pipe, a terminal), a hook asked first.
class InputReads {
 public:
  explicit InputReads(const InputSource& source);

  // One read of at most `room` bytes to `to`: what it gave, 0 at the end of
  // the input or when the hook said to read no more, -1 after an error
  // (errno set). A positioned read fills the whole room unless the input
  // ends, so that a range read in one block is one piece of memory.
  ssize_t read(char* to, std::size_t room);

  std::uint64_t bytes_read() const { return bytes_read_; }
  // Where the next read begins, counted from the start of the file.
  std::uint64_t position() const { return source_.offset + bytes_read_; }
  // Whether the input ended before the size it had at the start.
  bool ended_early() const { return source_.size != InputSource::kUnknownSize && bytes_read_ < source_.size; }
  // The bytes in memory are taken as one read.
  void take_all() { bytes_read_ = source_.size; }

  // Has `hook` called before a read that would wait; when it returns
  // false, read() gives 0.
  void before_waiting(std::function<bool()> hook) { before_wait_ = std::move(hook); }

 private:
  InputSource source_;
  bool may_wait_;  // reads may wait for more input: not a regular file
  std::uint64_t bytes_read_ = 0;
  std::function<bool()> before_wait_;
};

}  // namespace wordids
