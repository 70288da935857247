#pragma once

#include <cstdint>

#include "conversion/conversion.h"

namespace wordids {

class OutputFile;

// What a vocabulary by count asks: which new words are kept, how the kept
// ones are numbered, and the files that count them.
struct CountedVocabulary {
  // A new word (one the starting vocabulary lacks) that occurs fewer than
  // min_count times gets no id; nor does one past the max_words most
  // frequent (the starting vocabulary's words first, all of them; then the
  // new words by count, ties by first appearance). A pruned word's tokens
  // become settings.unknown's: dropped, or settings.unknown_id.
  std::uint64_t min_count = 0;
  bool max_words_given = false;
  std::uint64_t max_words = 0;
  // New words numbered by count, highest first, ties by first appearance;
  // else by first appearance.
  bool order_by_count = false;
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
