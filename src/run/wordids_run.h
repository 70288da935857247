#pragma once

#include <cstdint>

#include <cstddef>

#include "vocabulary/vocabulary.h"

namespace wordids {

// What a conversion did, as --verbose says it: the words (tokens) of the
// input that were converted, the distinct words of the vocabulary, the ID
// lines ended, and the tokens a frozen vocabulary lacked.
struct RunResult {
  std::uint64_t words = 0;
  std::uint64_t distinct_words = 0;
  std::uint64_t id_lines = 0;
  std::uint64_t unknown_words = 0;
};

// Runs wordids on its command line, argv[0] being the program name: parses
// it, opens the files, converts, and reports what went wrong. Returns the
// exit status, and fills `result`, if given, after a conversion. `max_words`
// lowers the limit on distinct words, for tests.
int run(int argc, char** argv, std::size_t max_words = Vocabulary::kMaxWords, RunResult* result = nullptr);

}  // namespace wordids
