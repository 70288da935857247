#pragma once

#include <cstddef>

#include "vocabulary.h"

namespace wordids::mpi {

// Runs wordids-mpi on its command line, on every rank of an MPI run:
// converts the input, a regular file every rank can read, into the same
// files as wordids, each rank its own byte range. Returns the exit status,
// the same on every rank.
struct DistributedSettings {
  // Lowers the limit on distinct words, for tests.
  std::size_t max_words = Vocabulary::kMaxWords;
  // A rank reads its range in rounds of about this many bytes, holding one
  // round's words at a time: the memory a round takes beside the rank's
  // share of the vocabulary, up to about 12 bytes a byte of text when every
  // word is new (8 MiB: on 20 M distinct words, 2 ranks stay within their
  // share plus a few tens of MB, and rounds are long enough that the
  // exchange of each costs little). Small in tests, so that ranges take
  // many rounds and words straddle them.
  std::size_t round_bytes = std::size_t{2} << 20;
  // A rank remembers where this many of the words it sent are held, so as
  // not to send them again: most of a range's tokens are of its most
  // frequent words, which it sends first.
  std::size_t known_words = std::size_t{1} << 18;
};
int run_distributed(int argc, char** argv, const DistributedSettings& settings = {});

}  // namespace wordids::mpi
