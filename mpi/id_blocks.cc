/*
 * Routes numbers and words to the rank whose block holds their id, gathers them there by position
 * in the block, then writes each block as lines of text. add() and take_words() pack in two
 * passes, sizes first and then the same items again, and both exchange parcels among the ranks.
 * The writers turn each rank's byte length into a file offset by summing those of the ranks before
 * it, so they come after the additions and words are in.
 */
#include "id_blocks.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/output_file.h"
#include "parcels.h"

namespace wordids::mpi {

IdBlocks::IdBlocks(const Communicator& ranks, std::uint64_t words, std::uint64_t starting)
    : ranks_(ranks),
      rank_count_(static_cast<std::size_t>(ranks.size())),
      words_(words),
      starting_(starting),
      begin_(begin_of(static_cast<std::size_t>(ranks.rank()))),
      end_(begin_of(static_cast<std::size_t>(ranks.rank()) + 1)) {
  for (std::vector<std::uint64_t>& numbers : numbers_) numbers.assign(static_cast<std::size_t>(end_ - begin_), 0);
}

// Fewer than 2^31 words, fewer than 2^32 ranks: the products fit.
std::uint64_t IdBlocks::begin_of(std::size_t block) const {
  // Rounding down spreads the remainder: 10 words on 4 ranks begin at 0, 2, 5 and 7, and block 4
  // gives the end, 10.
  return words_ * block / rank_count_;
}

// Needs id < words_, which also keeps the divisor from being zero. With 10 words on 4 ranks, id 2
// is first estimated as 0 (8 / 10), then moves up to block 1, which begins at 2.
std::size_t IdBlocks::block_of(std::uint64_t id) const {
  // The estimate is off by one at most, either way, from the rounding.
  std::size_t block = static_cast<std::size_t>(id * rank_count_ / words_);
  while (block + 1 < rank_count_ && begin_of(block + 1) <= id) ++block;
  while (block > 0 && begin_of(block) > id) --block;
  return block;
}

bool IdBlocks::add(Numbers which, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& additions) {
  Communicator::Parcels out_parcels;
  Packer out(rank_count_, out_parcels);
  for (const auto& addition : additions) out.count(block_of(addition.first), 16);
  out.allocate();
  for (const auto& [id, n] : additions) {
    const std::size_t to = block_of(id);
    out.put(to, id);
    out.put(to, n);
  }
  Communicator::Parcels in;
  if (!ranks_.exchange(out.parcels(), in)) return false;
  std::vector<std::uint64_t>& numbers = numbers_[which];
  for (Reader piece : readers_of(in)) {
    while (!piece.done()) {
      const auto id = piece.take<std::uint64_t>();
      numbers[static_cast<std::size_t>(id - begin_)] += piece.take<std::uint64_t>();
    }
  }
  return true;
}

bool IdBlocks::take_words(const std::vector<std::uint64_t>& ids, const std::string& words) {
  Communicator::Parcels out_parcels;
  Packer out(rank_count_, out_parcels);
  const auto word_at = [&words](std::size_t at) {
    return std::string_view(words).substr(at, words.find('\n', at) - at);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string_view word = word_at(at);
    // Eight bytes for the id, then the packed word; this must match what the second pass puts.
    out.count(block_of(ids[i]), 8 + Packer::word_bytes(word));
    at += word.size() + 1;
  }
  out.allocate();
  at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string_view word = word_at(at);
    out.put(block_of(ids[i]), ids[i]);
    out.put_word(block_of(ids[i]), word);
    at += word.size() + 1;
  }
  Communicator::Parcels in;
  if (!ranks_.exchange(out.parcels(), in)) return false;
  out_parcels.release();
  // Each new word of the block where its id puts it.
  const std::uint64_t first_new = std::max(begin_, starting_);
  // A block wholly below starting_ has no new words; the test keeps the unsigned subtraction from
  // wrapping. A block [2, 5) with starting_ 3 has two.
  const std::size_t new_words = end_ > first_new ? static_cast<std::size_t>(end_ - first_new) : 0;
  // Views into the received parcels, so `in` must outlive the loop that builds text_.
  std::vector<std::string_view> by_id(new_words);
  std::size_t bytes = 0;
  for (Reader piece : readers_of(in)) {
    while (!piece.done()) {
      const auto id = piece.take<std::uint64_t>();
      const std::string_view word = piece.take_word();
      by_id[static_cast<std::size_t>(id - first_new)] = word;
      bytes += word.size() + 1;
    }
  }
  text_.clear();
  text_.reserve(bytes);
  for (const std::string_view word : by_id) {
    text_ += word;
    text_ += '\n';
  }
  return true;
}

std::uint64_t IdBlocks::write(Numbers which, OutputFile& out, std::uint64_t at) const {
  const std::vector<std::uint64_t>& numbers = numbers_[which];
  char digits[24];
  std::uint64_t bytes = 0;
  // Lines vary in length, so a first pass measures them: the offset must be known before anything
  // is written.
  for (const std::uint64_t n : numbers) bytes += static_cast<std::uint64_t>(std::to_chars(digits, digits + 24, n).ptr - digits) + 1;
  out.write_at(at + ranks_.exclusive_sum(bytes));
  for (const std::uint64_t n : numbers) {
    char* p = out.reserve(24);
    // A 64-bit number has at most 20 digits, which leaves room for the line feed in the 24 bytes
    // reserved.
    p = std::to_chars(p, p + 20, n).ptr;
    *p++ = '\n';
    out.commit(p);
  }
  out.flush();
  return ranks_.sum(bytes);
}

void IdBlocks::write_words(OutputFile& out, std::uint64_t at) const {
  out.write_at(at + ranks_.exclusive_sum(text_.size()));
  out.write(text_);
  out.flush();
}

}  // namespace wordids::mpi
