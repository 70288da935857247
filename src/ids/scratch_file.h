#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "input/read_fully.h"

namespace wordids {

// A scratch file of this process's own, with no name: in the directory of
// `near` (an output path), which has room for that output, or in TMPDIR
// (else /tmp) when `near` is "-" or its directory takes no such file.
// Nothing of it is left on disk. -1, errno set, when none can be made.
int scratch_file_near(const char* near);

// Reads 32- or 64-bit numbers `from` to `to` of a scratch file in order,
// a block at a time.
template <class T>
class ScratchReader {
 public:
  ScratchReader(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), next_(from), end_(to) {}
  bool done() const { return at_ == size_ && next_ == end_; }
  // The next number; false after a read error, with errno set.
  bool next(T& value) {
    if (at_ == size_ && !refill()) return false;
    value = buffer_[at_++];
    return true;
  }
  // The numbers read and not yet taken, at least one unless all are taken
  // (0 then; 0 with errno set after a read error); consume(n) takes n.
  std::size_t available(const T*& data) {
    if (at_ == size_ && (next_ == end_ || !refill())) return 0;
    data = buffer_.get() + at_;
    return size_ - at_;
  }
  void consume(std::size_t n) { at_ += n; }

 private:
  bool refill() {
    const std::uint64_t count = std::min<std::uint64_t>(kBuffer, end_ - next_);
    if (!read_exactly(fd_, reinterpret_cast<char*>(buffer_.get()), count * sizeof(T),
                      static_cast<std::int64_t>(next_ * sizeof(T)))) {
      return false;
    }
    next_ += count;
    size_ = static_cast<std::size_t>(count);
    at_ = 0;
    return true;
  }
  static constexpr std::size_t kBuffer = kReadBlock / sizeof(T);
  int fd_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::unique_ptr<T[]> buffer_{new T[kBuffer]};
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

}  // namespace wordids
