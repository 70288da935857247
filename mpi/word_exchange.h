#pragma once

#include <cstdint>
#include <vector>

#include "communicator.h"
#include "vocabulary.h"
#include "word_counts.h"

namespace wordids::mpi {

// Agrees on the WordIds of the whole input, from each rank's vocabulary of
// its own range of it (local ids, by first appearance in the range).
//
// No rank holds every word. Each word has an owner, the rank its hash
// (keyed by the seed the ranks share) falls to. Each rank sends each of its
// words, with its count, to the word's owner, which learns the first rank
// that has the word, the rank where the word first appears in the input,
// and its total count. A rank's new words, those it is first for, take
// their ids in their local order, after the new words of the ranks before
// it (a prefix sum): exactly the order of first appearance in the whole
// input. The owners pass the ids on to every rank that has the word. Only
// distinct words cross between ranks, never tokens.
class WordExchange {
 public:
  // False when the exchange did not fit MPI's messages (on every rank).
  bool run(const Communicator& ranks, const Vocabulary& local, const WordCounts& local_counts);

  // By local id: the word's WordId in the whole input (64 bits: past the
  // limit of ids, a run must still tell how far).
  const std::vector<std::uint64_t>& global_ids() const { return global_; }
  // The local ids of this rank's new words, in order, and their total
  // counts over all ranks.
  const std::vector<std::uint32_t>& new_words() const { return new_words_; }
  const std::vector<std::uint64_t>& new_word_totals() const { return new_totals_; }
  // The WordId of this rank's first new word, and the distinct words of the
  // whole input.
  std::uint64_t first_new_id() const { return first_new_id_; }
  std::uint64_t total_words() const { return total_words_; }
  // The bytes this rank sent to others, for the benchmarks.
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  std::vector<std::uint64_t> global_;
  std::vector<std::uint32_t> new_words_;
  std::vector<std::uint64_t> new_totals_;
  std::uint64_t first_new_id_ = 0;
  std::uint64_t total_words_ = 0;
  std::uint64_t bytes_sent_ = 0;
};

}  // namespace wordids::mpi
