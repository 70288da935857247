#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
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
  // The rank that owns a word of hash `word_hash` (the Vocabulary's, keyed by
  // the seed the ranks share), of `ranks`. From a multiple of the hash,
  // not its bits as they are: an owner's table takes its slots and
  // fingerprints from those, which would otherwise be alike for all its
  // words.
  static std::size_t owner_of(std::uint64_t word_hash, std::size_t ranks) {
    const std::uint64_t mixed = word_hash * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(((mixed >> 32) * ranks) >> 32);
  }

  // The words of a starting vocabulary that this rank owns, with their
  // ids, and the number of words of the whole of it: they keep their ids,
  // and the new words of the input follow them.
  struct Initial {
    Vocabulary* owned = nullptr;  // taken over, as the owner's index
    const std::vector<std::uint32_t>* ids = nullptr;
    std::uint64_t words = 0;
  };

  // False when the exchange did not fit MPI's messages (on every rank).
  bool run(const Communicator& ranks, const Vocabulary& local, const WordCounts& local_counts,
           const Initial& initial);

  // For the starting vocabulary's words this rank owns: the id and the
  // count over all ranks of each that occurred.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& initial_totals() const { return initial_totals_; }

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
  // The bytes of words this rank received from others, as their owner.
  std::uint64_t bytes_received() const { return bytes_received_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint64_t>> initial_totals_;
  std::vector<std::uint64_t> global_;
  std::vector<std::uint32_t> new_words_;
  std::vector<std::uint64_t> new_totals_;
  std::uint64_t first_new_id_ = 0;
  std::uint64_t total_words_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace wordids::mpi
