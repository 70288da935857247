#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ids/id_format.h"
#include "ids/id_text_cache.h"
#include "conversion/known_word_cache.h"
#include "text/stop_reason.h"
#include "text/token_reader.h"
#include "conversion/unknown_words.h"
#include "vocabulary/vocabulary.h"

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
  // caches, and one more chunk than threads keeps every thread busy
  // (bench/RESULTS.md, tuning choices).
  std::size_t chunk_size = std::size_t{128} << 10;
  std::size_t chunks_in_flight = 0;  // 0: threads + 1; at least 2
  // The streaming path's reads; smaller in tests, so that tokens straddle them.
  std::size_t block_size = TokenReader::kDefaultBlockSize;
  // The caches of ID text of the two paths, smaller in tests, so that they
  // fill up.
  unsigned cache_bits = IdTextCache::kDefaultIndexBits;
  unsigned known_cache_bits = KnownWordCache::kDefaultIndexBits;
  std::size_t max_words = Vocabulary::kMaxWords;
  std::uint64_t seed = WordHash::random_seed();
  // The vocabulary takes no word beyond those it holds at the start; a
  // word missing from it becomes what `unknown` says (kStop: the run stops
  // there, naming it).
  bool frozen = false;
  UnknownWords::Action unknown = UnknownWords::Action::kStop;
  WordId unknown_id = 0;  // for kReplace
  Progress* progress = nullptr;
  ConversionStats* stats = nullptr;  // if given, what the conversion did
  // With an input stream of many files: the ids before each file's end (a
  // file's end is noted once the conversion is past it; on a stop, the
  // files the stream had ended).
  std::vector<std::uint64_t>* file_ends = nullptr;
};

// How the conversion refuses words, given its settings and the ID file's
// format: a frozen vocabulary's missing words as `unknown` says; new
// words past the most ids there are, or the most the format can hold.
UnknownWords unknown_words_of(const ConversionSettings& settings, IdFormat format);

// Converts the input into the ID file, the vocabulary file and, if given,
// the counts file, and flushes them; closing them is the caller's. Ends
// early when `stop` is given a reason, by any part of the conversion: then
// what the ID file holds is incomplete, and the other files are not
// written. When the reason is a refused word (a full vocabulary, a word
// missing from a frozen one), the ID file holds exactly the ids before
// that word's token, however the input was cut.
//
// `vocabulary` may hold words already, which keep their ids; its seed
// must be settings.seed. Without `vocabulary_file` the vocabulary is not
// written.
void convert(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
             OutputFile* vocabulary_file, OutputFile* counts, StopReason& stop,
             const ConversionSettings& settings);
// The same with an empty vocabulary and text ids.
void convert(const TokenReader::Source& input, OutputFile& ids, OutputFile& vocabulary, OutputFile* counts,
             StopReason& stop, const ConversionSettings& settings);

// The part of convert() that writes the ID file, with the words going into
// `vocabulary` (whose limit and seed are the caller's) and, with `counts`,
// counted there. For callers that write the vocabulary their own way.
void convert_ids(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary, WordCounts* counts,
                 StopReason& stop, const ConversionSettings& settings);

}  // namespace wordids
