#pragma once

#include <cstddef>

#include "vocabulary.h"

namespace wordids {

class IdWriter;
class OutputFile;
class TokenReader;

// Exit statuses of a run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a file could not be opened, read or written
inline constexpr int kExitUsage = 2;

// Runs wordids on its command line, argv[0] being the program name: converts
// the input file of argv[1] into the ID file of argv[2] and the vocabulary
// file of argv[3]. Returns the exit status. `max_words` lowers the limit on
// distinct words, for tests.
int run(int argc, const char* const* argv, std::size_t max_words = Vocabulary::kMaxWords);

// The conversion loop: hands every token of `reader` that does not begin with
// a digit, and every line end, to `writer`, until the input ends, `id_file`
// fails or the vocabulary is full. False in the last case.
bool convert_tokens(TokenReader& reader, IdWriter& writer, const OutputFile& id_file);

}  // namespace wordids
