#include "stream_rounds.h"

#include <algorithm>
#include <cstring>

#include "text/token_reader.h"

namespace wordids::mpi {

StreamRounds::StreamRounds(std::vector<InputStream::Piece> pieces, bool line_feeds, bool decompress,
                           std::size_t chunk_size, std::uint64_t limit, const JsonRecords::Rules* records)
    : stream_(std::move(pieces), line_feeds, decompress, -1, records),
      source_({.stream = &stream_}, chunk_size),
      limit_(limit) {}

void StreamRounds::append(const char* bytes, std::size_t size) {
  if (round_ == nullptr || size_ + size > capacity_) {
    capacity_ = std::max(size_ + size, 2 * capacity_);
    std::unique_ptr<char[]> bigger(new char[capacity_ + TokenReader::kPadding]);
    if (size_ > 0) std::memcpy(bigger.get(), round_.get(), size_);
    round_ = std::move(bigger);
  }
  if (size > 0) std::memcpy(round_.get() + size_, bytes, size);
  size_ += size;
}

bool StreamRounds::next(std::size_t want, StopReason& stop) {
  begin_ += size_;
  size_ = 0;
  if (round_ == nullptr) append(nullptr, 0);  // the padding, for an empty round
  while (!ended_ && size_ < want) {
    chunk_.reset(0);
    // Chunks end where the text may be cut, and at the end of the
    // stream's whole words before a failure.
    if (!source_.read_next(chunk_, false)) {
      ended_ = true;
      break;
    }
    std::size_t take = chunk_.size();
    const std::uint64_t at = begin_ + size_;
    if (at + take >= limit_) {
      take = static_cast<std::size_t>(limit_ - at);
      ended_ = true;
      // A piece that ends at the limit is known once the stream has handed
      // out a byte past it, or ended.
      if (take == chunk_.size() && !chunk_.read_stop.stopped()) {
        append(chunk_.data(), take);
        chunk_.reset(0);
        source_.read_next(chunk_, false);
        break;
      }
    }
    append(chunk_.data(), take);
    if (!ended_ && chunk_.read_stop.stopped()) {
      stop.set(chunk_.read_stop.state());
      ended_ = true;
    }
  }
  std::memset(round_.get() + size_, 0, TokenReader::kPadding);
  return size_ > 0 || !ended_;
}

void StreamRounds::take_piece_ends(std::vector<std::pair<std::size_t, std::uint64_t>>& ends) {
  const std::uint64_t end = begin_ + size_;
  const std::size_t known = stream_.pieces_ended_by(end);
  for (; ends_taken_ < known; ++ends_taken_) ends.emplace_back(ends_taken_, stream_.end_of(ends_taken_));
}

}  // namespace wordids::mpi
