#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "communicator.h"
#include "vocabulary/count_rule.h"

namespace wordids::mpi {

// The final ids of a vocabulary by count, chosen by the ranks together:
// each holds the total counts of the new words first in its range, in
// order of first appearance (the ids FirstAppearances gives, which follow
// those of the ranks before), and none holds all.
//
// The words kept past --max-words are found by the count of the last one
// kept, searched for by halves over the ranks' sorted counts (a sum over
// the ranks a step, 64 steps at most), its ties taken in rank order. By
// count, a word's id is the kept words of higher count anywhere, of equal
// count on the ranks before, and of equal count before it here: each rank
// sends every other how many words it keeps of each count, a number per
// distinct count (fewer than the square root of twice the tokens).
class KeptWords {
 public:
  static constexpr std::uint32_t kPruned = ~std::uint32_t{0};

  // Collective. `totals`: this rank's new words' counts, in order of first
  // appearance; `starting`: the starting vocabulary's words.
  KeptWords(const Communicator& ranks, const CountRule& rule, std::uint64_t starting,
            const std::vector<std::uint64_t>& totals);

  // The final id of this rank's new word `nth` (by first appearance
  // here), or kPruned.
  std::uint32_t final_id(std::size_t nth) const { return final_[nth]; }
  // Over all ranks: the words of the vocabulary (the starting words and
  // the new words kept), the new words pruned and their tokens.
  std::uint64_t words() const { return words_; }
  std::uint64_t pruned_words() const { return pruned_words_; }
  std::uint64_t pruned_tokens() const { return pruned_tokens_; }

 private:
  std::vector<std::uint32_t> final_;
  std::uint64_t words_ = 0;
  std::uint64_t pruned_words_ = 0;
  std::uint64_t pruned_tokens_ = 0;
};

}  // namespace wordids::mpi
