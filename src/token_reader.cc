/*
 * Fills the reader's buffer and handles the searches that reach the end of the data. Both the line
 * feed look and the token search call refill when they run out of bytes, passing the first
 * position they still need. refill moves that position to 0, so offsets held across the call must
 * be the ones it updates.
 */
#include "token_reader.h"

#include <unistd.h>

#include <cerrno>

namespace wordids {

// A block size of 0 becomes 1, as a zero-byte read returns 0 and would pass for the end of input.
TokenReader::TokenReader(int fd, std::size_t block_size)
    : fd_(fd),
      block_size_(block_size == 0 ? 1 : block_size),
      buffer_(new char[block_size_ + kPadding]),
      capacity_(block_size_) {
  std::memset(buffer_.get(), 0, kPadding);
}

bool TokenReader::refill(std::size_t& keep) {
  if (input_done_) return false;
  const std::size_t kept = end_ - keep;
  if (kept == capacity_) {
    // One token fills the whole buffer: only now does it grow.
    const std::size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new char[grown + kPadding]);
    std::memcpy(bigger.get(), buffer_.get() + keep, kept);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, kept);
  }
  pos_ -= keep;
  end_ = kept;
  keep = 0;
  forget_window();

  // With capacity and block size 4 and 3 bytes kept, only 1 byte is read.
  const std::size_t room = capacity_ - end_ < block_size_ ? capacity_ - end_ : block_size_;
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.get() + end_, room);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    end_ += static_cast<std::size_t>(got);
    bytes_read_ += static_cast<std::uint64_t>(got);
    if (observer_) observer_(bytes_read_);
  }
  // Zero bytes are separators, so a search for a token's end stops at end_ instead of running into
  // stale bytes.
  std::memset(buffer_.get() + end_, 0, kPadding);
  if (got > 0) return true;
  if (got < 0) read_error_ = errno;
  input_done_ = true;
  return false;
}

bool TokenReader::line_feed_ahead_at_block_end() {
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
    // A carriage return that ends the input is still unread, so ended_ stays unset.
    if (!refill(keep)) return false;
  }
  return buffer_[pos_ + 1] == '\n';
}

std::optional<std::string_view> TokenReader::next_token_slowly() {
  if (ended_) return std::nullopt;
  for (;;) {
    pos_ = next_with(pos_, ~std::uint64_t{0});
    if (pos_ < end_) break;
    pos_ = end_;
    std::size_t keep = pos_;
    if (!refill(keep)) {
      ended_ = true;
      return std::nullopt;
    }
  }
  std::size_t start = pos_;
  for (;;) {
    pos_ = next_with(pos_, 0);
    if (pos_ < end_) break;
    pos_ = end_;
    // Keeps the partial token and updates start to its new place.
    if (!refill(start)) {
      ended_ = true;
      break;
    }
  }
  return std::string_view(buffer_.get() + start, pos_ - start);
}

}  // namespace wordids
