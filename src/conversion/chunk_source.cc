#include "conversion/chunk_source.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "conversion/chunk.h"
#include "input/input_stream.h"
#include "input/read_fully.h"
#include "text/text_rules.h"

namespace wordids {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Whether a read of `fd` would wait, after waiting up to `milliseconds`.
bool would_wait(int fd, int milliseconds = 0) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, milliseconds) == 0;
}

constexpr int kStopCheckMs = 100;

}  // namespace

ChunkSource::ChunkSource(const TokenReader::Source& input, std::size_t chunk_size)
    : input_(input),
      chunk_size_(chunk_size == 0 ? 1 : chunk_size),
      positioned_(input.size != TokenReader::kUnknownSize && input.size > 0 && input.stream == nullptr &&
                  input.unpadded == nullptr) {
  if (positioned_) {
    begin_ = input.offset;
    end_ = input.offset + input.size;
    chunk_count_ = (input.size + chunk_size_ - 1) / chunk_size_;
  }
}

std::uint64_t ChunkSource::first_cut(std::uint64_t at, std::uint64_t limit, StopReason& stop) const {
  // Looks at the bytes from at - 1 on, in blocks that grow for long tokens:
  // a page first, as the cut is mostly a few bytes on; at most a mebibyte,
  // the size of a read that costs no more per byte.
  constexpr std::size_t kFirstBlock = 4096;
  constexpr std::size_t kLargestBlock = kReadBlock;
  std::vector<char> bytes;
  std::size_t block = kFirstBlock;
  std::uint64_t from = at - 1;  // the file offset of bytes[0]
  for (std::uint64_t p = at;; ++p) {
    if (p >= limit) return p == end_ ? end_ : kNone;
    if (p == end_) return end_;
    // Bytes p - 1 and p are needed.
    if (p - from + 1 > bytes.size()) {
      const std::size_t keep = bytes.empty() ? 0 : 1;  // byte p - 1
      if (keep) {
        bytes[0] = bytes.back();
        from = p - 1;
      }
      const std::uint64_t want = std::min<std::uint64_t>(block, end_ - (from + keep));
      bytes.resize(keep + static_cast<std::size_t>(want));
      int error = 0;
      const std::size_t got =
          read_at(bytes.data() + keep, static_cast<std::size_t>(want), from + keep, error);
      if (error != 0) {
        // Where the input could not be read: the chunk before keeps its
        // whole words up to there.
        stop.set(StopReason::Kind::kReadError, error, 0, from + keep + got);
        return kNone;
      }
      if (static_cast<std::uint64_t>(got) < want) {
        // The input ends early: it shrank. Its new end is the cut, so that
        // the bytes it still has are converted, as one thread converts them.
        const std::uint64_t now_ends = from + keep + static_cast<std::uint64_t>(got);
        stop.set(StopReason::Kind::kInputShrank, 0, 0, now_ends - begin_);
        return now_ends > at ? now_ends : at;
      }
      block = std::min(block * 2, kLargestBlock);
    }
    // Only a separator before it makes a cut: on to the next one read, in
    // a tight loop (a word may be many mebibytes long).
    std::size_t i = static_cast<std::size_t>(p - from);
    const std::size_t last = bytes.size() - 1;  // bytes[i] must have been read
    while (i <= last && !is_separator(bytes[i - 1])) ++i;
    if (i > last || from + i >= limit) {
      p = std::min<std::uint64_t>(from + i, limit) - 1;  // the loop goes on at from + i, or stops at the limit
      continue;
    }
    p = from + i;
    if (cut_allowed(bytes[i - 1], bytes[i], true)) return p;
  }
}

std::size_t ChunkSource::read_at(char* to, std::size_t size, std::uint64_t at, int& error) const {
  if (input_.data != nullptr) {
    // Bytes in memory: `offset` is where they begin.
    std::memcpy(to, input_.data + (at - input_.offset), size);
    return size;
  }
  return read_until_error(input_.fd, to, size, static_cast<std::int64_t>(at), error);
}

ChunkSource::Range ChunkSource::range_of(std::uint64_t index, StopReason& stop) const {
  if (index >= chunk_count_) return {end_, end_};
  const std::uint64_t nominal = begin_ + index * chunk_size_;
  const bool last = index + 1 == chunk_count_;
  const std::uint64_t next = last ? end_ : nominal + chunk_size_;
  const std::uint64_t start = index == 0 ? begin_ : first_cut(nominal, next, stop);
  if (start == kNone) return {next, next};  // inside a token that began before it
  const std::uint64_t end = last ? end_ : first_cut(next, end_, stop);
  if (end == kNone) {
    // No cut after it could be read: the chunk runs to where reading failed.
    const StopReason::State failed = stop.state();
    return {start, failed.kind == StopReason::Kind::kReadError ? std::max(start, failed.bytes) : start};
  }
  return {start, end};
}

std::uint64_t ChunkSource::cut_before(std::uint64_t index, StopReason& stop) const {
  if (index == 0) return begin_;
  if (index >= chunk_count_) return end_;
  const std::uint64_t cut = first_cut(begin_ + index * chunk_size_, end_, stop);
  return cut == kNone ? end_ : cut;
}

void ChunkSource::read_chunk(std::uint64_t index, Chunk& chunk) const {
  chunk.starts_input = index == 0 && input_.starts_input;
  const auto [start, stop] = range_of(index, chunk.read_stop);
  if (start >= stop) {
    chunk.set_bytes(start, 0);
    return;
  }
  const auto size = static_cast<std::size_t>(stop - start);
  char* const bytes = chunk.reserve(size);
  int error = 0;
  const std::size_t got = read_at(bytes, size, start, error);
  if (error != 0 || chunk.read_stop.state().kind == StopReason::Kind::kReadError) {
    // A read error, here or just after the chunk: its whole words before it.
    if (error != 0) chunk.read_stop.set(StopReason::Kind::kReadError, error, 0, start + got);
    chunk.set_bytes(start, whole_words_end(bytes, got));
    return;
  }
  if (got < size) {
    chunk.read_stop.set(StopReason::Kind::kInputShrank, 0, 0, start + got - begin_);
  }
  chunk.set_bytes(start, got);
}

bool ChunkSource::waits(int milliseconds) const {
  return input_.stream != nullptr ? input_.stream->would_wait(milliseconds) : would_wait(input_.fd, milliseconds);
}

bool ChunkSource::ends_a_file(std::uint64_t position) const {
  const std::size_t ended = input_.stream->pieces_ended_by(position);
  return ended > 0 && input_.stream->end_of(ended - 1) == position;
}

bool ChunkSource::read_next(Chunk& chunk, bool mark_waits, const StopReason* stop) {
  if (ended_ && carry_size_ == 0) return false;
  // The bytes after the last cut begin the chunk; they hold no allowed cut,
  // except perhaps at their very end, once the byte after it is known.
  std::size_t capacity = std::max(chunk_size_, 2 * carry_size_);
  char* data = chunk.reserve(capacity, 0);
  if (carry_size_ > 0) std::memcpy(data, carry_.get(), carry_size_);
  std::size_t size = carry_size_;
  std::size_t scan_from = std::max<std::size_t>(size, 1);
  chunk.starts_input = position_ == 0 && input_.starts_input;
  for (;;) {
    if (!ended_) {
      if (mark_waits && !marked_ && handed_out_ > 0 && waits(0)) {
        // Everything handed out so far is to reach the ID file before the
        // run waits: an empty chunk says so.
        keep(data, 0, size);
        marked_ = true;
        chunk.starts_input = false;
        chunk.flush_after = true;
        chunk.set_bytes(position_, 0);
        return true;
      }
      if (size == capacity) {
        capacity *= 2;  // a token longer than what has been read
        data = chunk.reserve(capacity, size);
      }
      // A run that stopped (a write error) does not wait for input it will
      // not use: the wait is looked at a few times a second.
      while (stop != nullptr && !stop->stopped() && waits(kStopCheckMs)) {
      }
      if (stop != nullptr && stop->stopped()) {
        ended_ = true;
        carry_size_ = 0;
        return false;
      }
      ssize_t got;
      if (input_.stream != nullptr) {
        got = input_.stream->read(data + size, capacity - size);
      } else {
        do {
          got = ::read(input_.fd, data + size, capacity - size);
        } while (got < 0 && errno == EINTR);
      }
      if (got < 0) chunk.read_stop.set(StopReason::Kind::kReadError, errno, 0, input_.offset + position_ + size);
      if (got <= 0) {
        ended_ = true;
      } else {
        size += static_cast<std::size_t>(got);
        // A stream's reads end at each file's end: what it holds ready
        // fills the chunk on, so that small files make chunks of the usual
        // size, not a chunk each.
        if (input_.stream != nullptr && !cut_at_file_ends_ && size < capacity &&
            !input_.stream->would_wait(0)) {
          continue;
        }
      }
    }
    std::size_t cut = 0;
    if (!ended_ && cut_at_file_ends_ && size > 0 && ends_a_file(position_ + size)) {
      // A chunk ends where a file does (whose last byte is a line feed), so
      // that the ids before each file's end are known.
      cut = size;
    } else if (ended_) {
      // The end of the input is a cut; after a read error, the end of the
      // whole words before it.
      cut = chunk.read_stop.stopped() ? whole_words_end(data, size) : size;
      if (cut < size) size = cut;
    } else {
      for (std::size_t p = size; p >= scan_from; --p) {
        if (cut_allowed(data[p - 1], p < size ? data[p] : '\0', p < size)) {
          cut = p;
          break;
        }
      }
      scan_from = size;
      if (cut == 0) continue;
    }
    keep(data, cut, size);
    chunk.set_bytes(position_, cut);
    position_ += cut;
    if (cut > 0) {
      marked_ = false;
      ++handed_out_;
    }
    // An empty chunk at the end only carries a read error to the run.
    return cut > 0 || chunk.read_stop.stopped();
  }
}

void ChunkSource::keep(const char* data, std::size_t from, std::size_t size) {
  carry_size_ = size - from;
  if (carry_size_ > carry_capacity_) {
    carry_capacity_ = std::max(carry_size_, 2 * carry_capacity_);
    carry_.reset(new char[carry_capacity_]);
  }
  if (carry_size_ > 0) std::memcpy(carry_.get(), data + from, carry_size_);
}

}  // namespace wordids
