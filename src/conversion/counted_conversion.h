#pragma once

#include <cstdint>

#include "conversion/conversion.h"
#include "vocabulary/count_rule.h"

namespace wordids {

class OutputFile;

// What a vocabulary by count asks: which new words are kept, how the kept
// ones are numbered, and the files that count them.
struct CountedVocabulary {
  // The new words kept and their order.
  CountRule rule;
  // Line n: the number of ID lines in which word n occurs.
  OutputFile* document_counts = nullptr;
  // Two files of the run's own, read and written here: the provisional id
  // of every token (4 bytes a token) and the token count before every ID
  // line end (8 bytes a line).
  int scratch_ids = -1;
  int scratch_line_ends = -1;
  // Filled in: the distinct new words pruned, and their tokens.
  std::uint64_t pruned_words = 0;
  std::uint64_t pruned_tokens = 0;
};

// Converts the input as convert() does, but counts every word before any
// id is written: the first pass writes each token's provisional id (first
// appearance) to the scratch files, the words' final ids come from their
// counts, and the second pass writes the ID file from the scratch files.
// The ids of the input are never held in memory. On a stop, the ID file
// holds what the second pass makes of what the first pass kept (the whole
// words before a read error; the tokens before a refused word), and the
// vocabulary, counts and document counts files are not written.
void convert_counted(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
                     OutputFile* vocabulary_file, OutputFile* counts_file, StopReason& stop,
                     const ConversionSettings& settings, CountedVocabulary& counted);

}  // namespace wordids
