#pragma once

#include <cstddef>

#include "vocabulary/vocabulary.h"

namespace wordids::mpi {

// How wordids-mpi cuts its work: the defaults, or small in tests.
struct DistributedSettings {
  // Lowers the limit on distinct words, for tests.
  std::size_t max_words = Vocabulary::kMaxWords;
  // A rank reads its range in rounds, each a run of slices of this many
  // bytes (at least): the grain of the rounds, and of the order of first
  // appearance the ranks agree on.
  std::size_t slice_bytes = std::size_t{1} << 20;
  // A round takes as many slices as hold about this many distinct words,
  // judged from the round before, and at most max_round_bytes: a rank holds
  // one round's words at a time beside its share of the vocabulary, about
  // 60 bytes a word with the buffers of the exchange (2^17 words: 8 MB, and
  // a round richer in words than the one before takes more). A text poor in
  // new words is read in long rounds, which send few words again and again
  // and wait for each other seldom. Small in tests, so that ranges take many
  // rounds and words straddle them.
  std::size_t round_words = std::size_t{1} << 17;
  std::size_t max_round_bytes = std::size_t{8} << 20;
  // A rank remembers where this many of the words it sent are held, so as
  // not to send them again: most of a range's tokens are of its most
  // frequent words, which it sends first.
  std::size_t known_words = std::size_t{1} << 18;
};

// Runs wordids-mpi on its command line, on every rank of an MPI run:
// converts the input, a regular file every rank can read, into the same
// files as wordids, each rank its own byte range. Returns the exit status,
// the same on every rank.
int run_distributed(int argc, char** argv, const DistributedSettings& settings = {});

}  // namespace wordids::mpi
