#pragma once

#include <cstddef>

#include "vocabulary/vocabulary.h"

namespace wordids {

// Runs wordids on its command line, argv[0] being the program name: parses
// it, opens the files, converts, and reports what went wrong. Returns the
// exit status. `max_words` lowers the limit on distinct words, for tests.
int run(int argc, char** argv, std::size_t max_words = Vocabulary::kMaxWords);

}  // namespace wordids
