/*
 * Gives each word position of this rank's rounds one bit in a single bitmap, the rounds laid end
 * to end, and numbers the set bits consecutively. The mark() calls come first, then count_marks()
 * stores the marks before each 64-bit word, then set_first_id() supplies the base. id_of() and
 * key_of_id() rely on both and undo each other for marked keys; a later mark() makes the stored
 * counts stale.
 */
#include "first_appearances.h"

#include <algorithm>
#include <bit>

namespace wordids::mpi {

FirstAppearances::FirstAppearances(std::vector<std::uint64_t> first_slices,
                                   std::vector<std::uint64_t> round_first_slices,
                                   const std::vector<std::uint32_t>& round_words)
    : first_slices_(std::move(first_slices)), round_first_slices_(std::move(round_first_slices)) {
  round_bit_.reserve(round_words.size() + 1);
  std::uint64_t bit = 0;
  for (const std::uint32_t words : round_words) {
    round_bit_.push_back(bit);
    bit += words;
  }
  round_bit_.push_back(bit);
  bits_.assign((bit + 63) / 64, 0);
}

std::size_t FirstAppearances::rank_of(std::uint64_t key) const {
  // The last rank whose first slice is at or before the key's; ranks with
  // no slices share their first slice with the next.
  const auto after = std::upper_bound(first_slices_.begin(), first_slices_.end() - 1, slice_of(key));
  // The search leaves out the final entry, the run's slice count: with {0, 3, 3, 3, 9}, slice 3
  // stops at index 4, giving rank 3.
  return static_cast<std::size_t>(after - first_slices_.begin()) - 1;
}

std::size_t FirstAppearances::round_index_of(std::uint64_t key) const {
  const auto after = std::upper_bound(round_first_slices_.begin(), round_first_slices_.end(), slice_of(key));
  return static_cast<std::size_t>(after - round_first_slices_.begin()) - 1;
}

void FirstAppearances::mark(std::uint64_t key) {
  const std::uint64_t bit = bit_of(key);
  bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

std::uint64_t FirstAppearances::count_marks() {
  marks_before_.resize(bits_.size());
  std::uint64_t marks = 0;
  for (std::size_t w = 0; w < bits_.size(); ++w) {
    marks_before_[w] = marks;
    marks += static_cast<std::uint64_t>(std::popcount(bits_[w]));
  }
  marks_ = marks;
  return marks;
}

std::uint64_t FirstAppearances::id_of(std::uint64_t key) const {
  const std::uint64_t bit = bit_of(key);
  // Only marks below the bit count: with bits 1, 4 and 6 set, bit 6 gets first_id_ + 2. For the
  // lowest bit the mask is 0.
  const std::uint64_t below = bits_[bit / 64] & ((std::uint64_t{1} << (bit % 64)) - 1);
  return first_id_ + marks_before_[bit / 64] + static_cast<std::uint64_t>(std::popcount(below));
}

bool FirstAppearances::is_first(std::size_t round, std::uint32_t index) const {
  const std::uint64_t bit = round_bit_[round] + index;
  return (bits_[bit / 64] >> (bit % 64) & 1) != 0;
}

std::uint64_t FirstAppearances::key_of_id(std::uint64_t id) const {
  const std::uint64_t nth = id - first_id_;
  // The word of bits_ that holds the nth mark, then the mark within it.
  const auto after = std::upper_bound(marks_before_.begin(), marks_before_.end(), nth);
  // A word of bits_ without marks has the same count as the next, so the last match holds the
  // mark: {0, 2, 2} sends nth 2 to word 2.
  const std::size_t w = static_cast<std::size_t>(after - marks_before_.begin()) - 1;
  std::uint64_t word = bits_[w];
  for (std::uint64_t skip = nth - marks_before_[w]; skip > 0; --skip) word &= word - 1;
  const std::uint64_t bit = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
  // Empty rounds are passed over the same way: sizes 3, 0, 5 give round_bit_ {0, 3, 3, 8}, and bit
  // 3 falls in round 2.
  const auto round = std::upper_bound(round_bit_.begin(), round_bit_.end(), bit) - round_bit_.begin() - 1;
  return key_of(round_first_slices_[static_cast<std::size_t>(round)],
                static_cast<std::uint32_t>(bit - round_bit_[static_cast<std::size_t>(round)]));
}

}  // namespace wordids::mpi
