#pragma once

#include <cstddef>
#include <cstdint>

#include "id_text_cache.h"
#include "known_word_cache.h"
#include "stop_reason.h"
#include "token_reader.h"
#include "vocabulary.h"

namespace wordids {

class OutputFile;
class Progress;
class WordCounts;

struct ConversionSettings {
  // 1: the streaming path, one thread; more: the chunked path.
  unsigned threads = 1;
  // Every line feed of the input ends an ID line, not only one right after
  // a token.
  bool lines = false;
  // The chunked path's pieces of input, and how many exist at once:
  // chunks of 128 KiB keep a chunk's working set in the processor's
  // caches, and one more chunk than threads keeps every thread busy (both
  // measured on English text and GCC's source).
  std::size_t chunk_size = std::size_t{128} << 10;
  std::size_t chunks_in_flight = 0;  // 0: threads + 1
  // The streaming path's reads; smaller in tests, so that tokens straddle them.
  std::size_t block_size = TokenReader::kDefaultBlockSize;
  // The caches of ID text of the two paths, smaller in tests, so that they
  // fill up.
  unsigned cache_bits = IdTextCache::kDefaultIndexBits;
  unsigned known_cache_bits = KnownWordCache::kDefaultIndexBits;
  std::size_t max_words = Vocabulary::kMaxWords;
  std::uint64_t seed = WordHash::random_seed();
  Progress* progress = nullptr;
};

// Converts the input into the ID file, the vocabulary file and, if given,
// the counts file, and flushes them; closing them is the caller's. Ends
// early when `stop` is given a reason, by any part of the conversion: then
// what the ID file holds is incomplete, and the other files are not
// written. When the reason is a full vocabulary, the ID file holds exactly
// the ids before the word that found no id, however the input was cut.
void convert(const TokenReader::Source& input, OutputFile& ids, OutputFile& vocabulary, OutputFile* counts,
             StopReason& stop, const ConversionSettings& settings);

// The part of convert() that writes the ID file, with the words going into
// `vocabulary` (whose limit and seed are the caller's) and, with `counts`,
// counted there. For callers that write the vocabulary their own way.
void convert_ids(const TokenReader::Source& input, OutputFile& ids, Vocabulary& vocabulary,
                 WordCounts* counts, StopReason& stop, const ConversionSettings& settings);

}  // namespace wordids
