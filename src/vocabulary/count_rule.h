#pragma once

#include <cstdint>
#include <limits>

namespace wordids {

// Which new words (those the starting vocabulary lacks) a vocabulary by
// count keeps, and the order of the kept ones. One rule for every path:
// a run on one thread or many, and the ranks of wordids-mpi, which choose
// the same words by other means.
struct CountRule {
  // A new word that occurs fewer than min_count times is pruned; so is one
  // past the max_words most frequent (the starting vocabulary's words
  // first, all of them; then the new words by ranks_before()).
  std::uint64_t min_count = 0;
  bool max_words_given = false;
  std::uint64_t max_words = 0;
  // The kept words numbered by ranks_before(); else by first appearance.
  bool order_by_count = false;

  bool passes_min_count(std::uint64_t count) const { return count >= min_count; }
  // How many new words may be kept after `starting` words.
  std::uint64_t room(std::uint64_t starting) const {
    if (!max_words_given) return std::numeric_limits<std::uint64_t>::max();
    return max_words > starting ? max_words - starting : 0;
  }
  // Whether the new word of count `count_a`, first appearing at `first_a`
  // (any measure of first appearance: a provisional id, a position), is
  // kept before and numbered before the other: the higher count; of equal
  // counts, the first to appear. No two words tie.
  static bool ranks_before(std::uint64_t count_a, std::uint64_t first_a, std::uint64_t count_b,
                           std::uint64_t first_b) {
    return count_a != count_b ? count_a > count_b : first_a < first_b;
  }
};

}  // namespace wordids
