#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vocabulary/vocabulary.h"

namespace wordids {

class OutputFile;

// How many times each word occurred among the kept tokens, by WordId: the
// counts file, line n holding the count of word n in decimal.
class WordCounts {
 public:
  void add(WordId id, std::uint64_t times = 1) {
    const auto at = static_cast<std::size_t>(id);
    if (at >= counts_.size()) counts_.resize(at + 1 > 2 * counts_.size() ? at + 1 : 2 * counts_.size());
    counts_[at] += times;
  }

  std::uint64_t operator[](WordId id) const {
    const auto at = static_cast<std::size_t>(id);
    return at < counts_.size() ? counts_[at] : 0;
  }

  // Sets every count to 0, keeping the memory.
  void clear() { counts_.assign(counts_.size(), 0); }

  // Adds the counts of `other`.
  void add(const WordCounts& other);

  // Writes the counts of words 0 to words - 1, one a line.
  void write_to(OutputFile& out, std::size_t words) const;

 private:
  std::vector<std::uint64_t> counts_;
};

}  // namespace wordids
