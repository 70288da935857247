#include "text/token_reader.h"

#include <cerrno>

namespace wordids {

TokenReader::TokenReader(const Source& source, StopReason& stop, std::size_t block_size)
    : source_(source),
      reads_(source),
      stop_(stop),
      starts_input_(source.starts_input),
      block_size_(block_size == 0 ? 1 : block_size) {
  if (source.data != nullptr) {
    // Taken as one read, at the first look.
    buffer_ = const_cast<char*>(source.data);
    capacity_ = 0;
    return;
  }
  owned_.reset(new char[block_size_ + kPadding]);
  buffer_ = owned_.get();
  capacity_ = block_size_;
  std::memset(buffer_, 0, kPadding);
}

bool TokenReader::refill(std::size_t& keep) {
  if (input_done_) return false;
  if (source_.data != nullptr) {
    // The bytes in memory arrive all at once and stay where they are.
    input_done_ = true;
    end_ = static_cast<std::size_t>(source_.size);
    reads_.take_all();
    return end_ > 0;
  }
  const std::size_t kept = end_ - keep;
  if (kept == capacity_) {
    // One token fills the whole buffer: only now does it grow.
    const std::size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new char[grown + kPadding]);
    std::memcpy(bigger.get(), buffer_ + keep, kept);
    owned_ = std::move(bigger);
    buffer_ = owned_.get();
    capacity_ = grown;
  } else if (keep > 0) {
    std::memmove(buffer_, buffer_ + keep, kept);
  }
  pos_ -= keep;
  end_ = kept;
  keep = 0;
  forget_window();

  if (observer_ && reads_.bytes_read() > 0) observer_(reads_.bytes_read());
  const std::size_t room = capacity_ - end_ < block_size_ ? capacity_ - end_ : block_size_;
  const ssize_t got = reads_.read(buffer_ + end_, room);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  std::memset(buffer_ + end_, 0, kPadding);
  if (got > 0) return true;
  if (got < 0) {
    // Where the input could not be read, for a run that converts the bytes
    // before it again (wordids-mpi).
    stop_.set(StopReason::Kind::kReadError, errno, 0, reads_.position());
    read_failed_ = true;
  } else if (reads_.ended_early()) {
    stop_.set(StopReason::Kind::kInputShrank, 0, 0, reads_.bytes_read());
  }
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
  const std::string_view token = rest_of_token();
  if (token.empty()) return std::nullopt;
  return token;
}

std::string_view TokenReader::rest_of_token() {
  std::size_t start = pos_;
  for (;;) {
    pos_ = next_with(pos_, 0);
    if (pos_ < end_) break;
    pos_ = end_;
    if (!refill(start)) {
      ended_ = true;
      // Whether the word goes on past the bytes read is not known.
      if (read_failed_) return {};
      break;
    }
  }
  return std::string_view(buffer_ + start, pos_ - start);
}

}  // namespace wordids
