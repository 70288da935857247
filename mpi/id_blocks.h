#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "communicator.h"

namespace wordids {
class OutputFile;
}

namespace wordids::mpi {

// The per-word files of a vocabulary by count, by final id: the counts,
// the document counts and the new words. Their ids are in no rank's order
// (by count, a rank's words are anywhere in the file), so each rank holds
// a block of the ids, rank r the r-th of `ranks` equal blocks of [0,
// words), takes in what every rank adds to them, and writes its block at
// its place in each file. A rank holds 16 bytes a word of its block and
// the bytes of its block's new words.
class IdBlocks {
 public:
  enum Numbers { kCounts, kDocuments };

  // `words`: the vocabulary's; the ids from `starting` on are new words.
  IdBlocks(const Communicator& ranks, std::uint64_t words, std::uint64_t starting);

  // Collective: adds each pair's second to the counts (or document counts)
  // of its first, an id; additions wrap as unsigned numbers do, so that a
  // correction can take one away. False when a message would be too large
  // for MPI.
  bool add(Numbers which, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& additions);
  // Collective: the new words, each at `ids[i]`, one after another in
  // `words`, each followed by a line feed (which no word holds). False as
  // add().
  bool take_words(const std::vector<std::uint64_t>& ids, const std::string& words);

  // Collective: this rank's block of the numbers, a line each, at its
  // place in `out`, whose lines for ids [0, words) begin at `at`. Returns
  // the bytes of those lines, all the ranks' blocks.
  std::uint64_t write(Numbers which, OutputFile& out, std::uint64_t at) const;
  // Collective: this rank's block of the new words, a line each, at its
  // place in `out`, whose new words begin at `at`.
  void write_words(OutputFile& out, std::uint64_t at) const;

 private:
  std::size_t block_of(std::uint64_t id) const;
  std::uint64_t begin_of(std::size_t block) const;

  const Communicator& ranks_;
  std::size_t rank_count_;
  std::uint64_t words_;
  std::uint64_t starting_;
  std::uint64_t begin_;
  std::uint64_t end_;
  std::vector<std::uint64_t> numbers_[2];
  // The new words of the block, each followed by a line feed, in id order.
  std::string text_;
};

}  // namespace wordids::mpi
