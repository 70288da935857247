#include "token_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wordids {

TokenReader::TokenReader(int fd, std::size_t block_size)
    : fd_(fd),
      block_size_(block_size == 0 ? 1 : block_size),
      buffer_(new char[block_size_ + 1]),
      capacity_(block_size_) {
  buffer_[0] = '\0';
}

bool TokenReader::refill(std::size_t& keep) {
  if (input_done_) return false;
  const std::size_t kept = end_ - keep;
  if (kept == capacity_) {
    // One token fills the whole buffer: only now does it grow.
    const std::size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new char[grown + 1]);
    std::memcpy(bigger.get(), buffer_.get() + keep, kept);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, kept);
  }
  pos_ -= keep;
  end_ = kept;
  keep = 0;

  const std::size_t room = capacity_ - end_ < block_size_ ? capacity_ - end_ : block_size_;
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.get() + end_, room);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got < 0) read_error_ = errno;
    input_done_ = true;
    buffer_[end_] = '\0';
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  buffer_[end_] = '\0';  // stops a token scan at the end of the data
  return true;
}

bool TokenReader::line_feed_ahead() {
  if (pos_ == end_) {
    std::size_t keep = pos_;
    if (!refill(keep)) {
      ended_ = true;
      return false;
    }
  }
  const char c = buffer_[pos_];
  if (c == '\n') return true;
  if (c != '\r') return false;
  if (pos_ + 1 == end_) {
    std::size_t keep = pos_;
    if (!refill(keep)) return false;
  }
  return buffer_[pos_ + 1] == '\n';
}

std::optional<std::string_view> TokenReader::next_token() {
  if (ended_) return std::nullopt;
  for (;;) {
    while (pos_ < end_ && is_separator(buffer_[pos_])) ++pos_;
    if (pos_ < end_) break;
    std::size_t keep = pos_;
    if (!refill(keep)) {
      ended_ = true;
      return std::nullopt;
    }
  }
  std::size_t start = pos_;
  for (;;) {
    const char* p = buffer_.get() + pos_;
    while (!is_separator(*p)) ++p;
    pos_ = static_cast<std::size_t>(p - buffer_.get());
    if (pos_ < end_) break;
    if (!refill(start)) {
      ended_ = true;
      break;
    }
  }
  return std::string_view(buffer_.get() + start, pos_ - start);
}

}  // namespace wordids
