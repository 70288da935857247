#pragma once

#include <cstddef>

#include "vocabulary.h"

namespace wordids::mpi {

// Runs wordids-mpi on its command line, on every rank of an MPI run:
// converts the input, a regular file every rank can read, into the same
// files as wordids, each rank its own byte range. Returns the exit status,
// the same on every rank. `max_words` lowers the limit on distinct words,
// for tests.
int run_distributed(int argc, char** argv, std::size_t max_words = Vocabulary::kMaxWords);

}  // namespace wordids::mpi
