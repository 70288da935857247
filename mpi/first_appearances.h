#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wordids::mpi {

// Which words of this rank's range appear there first in the whole input,
// and the WordIds that gives them.
//
// The input is cut into slices, numbered in input order (the slices of
// rank 0 first); a rank reads its range in rounds, each a run of its
// slices, and a round's distinct words have local indexes in order of
// first appearance in it. A word's key, (the round's first slice << 24) |
// index, is where it first appears: keys order words as the input does. An
// owner finds each of its words' smallest key among all rounds and marks it
// here, at the rank whose round it is; the marked words, in key order, take
// the ids that follow those of the ranks before. One bit a round's word.
class FirstAppearances {
 public:
  // Keys take 47 bits: a run has fewer than 2^23 slices (kMaxSlices), and
  // a round fewer than 2^24 distinct words (it is at most kMaxRoundBytes).
  static constexpr unsigned kIndexBits = 24;
  static constexpr std::uint64_t kMaxSlices = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kMaxRoundBytes = std::uint64_t{1} << 24;
  static std::uint64_t key_of(std::uint64_t slice, std::uint32_t index) { return slice << kIndexBits | index; }
  static std::uint64_t slice_of(std::uint64_t key) { return key >> kIndexBits; }
  static std::uint32_t index_of(std::uint64_t key) {
    return static_cast<std::uint32_t>(key & ((std::uint64_t{1} << kIndexBits) - 1));
  }

  // `first_slices`: the number of each rank's first slice, in rank order,
  // then the number of slices of the whole run; `round_first_slices` and
  // `round_words`: the first slice and the distinct words of each of this
  // rank's rounds, in order.
  FirstAppearances(std::vector<std::uint64_t> first_slices, std::vector<std::uint64_t> round_first_slices,
                   const std::vector<std::uint32_t>& round_words);

  // The rank whose range holds the word of `key`.
  std::size_t rank_of(std::uint64_t key) const;
  // Which of this rank's rounds `key` is in, counted in this rank.
  std::size_t round_index_of(std::uint64_t key) const;

  // Marks the word of `key`, of one of this rank's rounds, as first there.
  void mark(std::uint64_t key);
  // After every mark: how many words are first here.
  std::uint64_t count_marks();
  std::uint64_t marks() const { return marks_; }
  // Then: the id of the first of them; the id of a marked word.
  void set_first_id(std::uint64_t id) { first_id_ = id; }
  std::uint64_t first_id() const { return first_id_; }
  std::uint64_t id_of(std::uint64_t key) const;
  // Whether word `index` of this rank's round `round` (counted in this
  // rank) is first there; the key of the marked word of `id`.
  bool is_first(std::size_t round, std::uint32_t index) const;
  std::uint64_t key_of_id(std::uint64_t id) const;

  // The total count of each marked word, by id - first_id(), when kept.
  std::vector<std::uint64_t>& totals() { return totals_; }

 private:
  std::uint64_t bit_of(std::uint64_t key) const { return round_bit_[round_index_of(key)] + index_of(key); }

  std::vector<std::uint64_t> first_slices_;
  std::vector<std::uint64_t> round_first_slices_;
  std::vector<std::uint64_t> round_bit_;  // each round's first bit, then the end
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> marks_before_;  // marks before each word of bits_
  std::uint64_t marks_ = 0;
  std::uint64_t first_id_ = 0;
  std::vector<std::uint64_t> totals_;
};

}  // namespace wordids::mpi
