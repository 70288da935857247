#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ids/id_format.h"
#include "ids/id_text.h"
#include "ids/id_text_cache.h"
#include "text/output_file.h"
#include "text/stop_reason.h"
#include "conversion/unknown_words.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_counts.h"

namespace wordids {

// The lookups of the one-thread path: takes the kept tokens and the line
// ends in input order, finds each token's WordId, and writes the ID text of
// each (id_text.h) to the ID file.
//
// A lookup is little work but mostly waiting for memory: for the cache entry,
// and for a word the cache lacks, the vocabulary's slot, mark and stored word
// in turn. So tokens are taken in batches of kBatch, and a batch moves one
// step down a pipeline each time a new one fills: its cache entries are
// fetched; then the cache is checked and, for the words it lacks, the table
// slots fetched; then the marks; then the stored words; and only then are
// its ids written. Every load has a batch's worth of tokens to arrive, the
// waits of many lookups overlap, and each step is a tight loop. The bytes
// written are the same, in the same order.
//
// A terminal, flushed at every line end, gets each line as soon as its line
// end arrives: the pipeline is emptied first; so it is by drain() before the
// run waits for input.
//
// The ids go out in the ID file's format: text, or fixed-width integers,
// with the line ends, if wanted, noted in the offsets file.
//
// A word the vocabulary will not take (a new word once it is full, or any
// word missing from a frozen one) goes to `unknown`; when that stops the
// run, nothing is written from the word's token on. Any other reason to
// stop (a read error, an input that shrank) still has the tokens read
// before it written; after a write error the output takes nothing more.
class IdWriter {
 public:
  // `cache_bits` sizes the cache (IdTextCache), smaller for tests.
  // With `counts`, every token's word is counted there.
  IdWriter(IdOutput& out, Vocabulary& vocabulary, StopReason& stop,
           unsigned cache_bits = IdTextCache::kDefaultIndexBits, WordCounts* counts = nullptr,
           const UnknownWords& unknown = {})
      : output_(out),
        out_(out.ids),
        vocabulary_(vocabulary),
        stop_(stop),
        counts_(counts),
        unknown_(unknown),
        cache_(cache_bits, vocabulary.seed()) {}

  // Queues a token for its id; `offset`, where it begins in the input,
  // names it if it is refused. Reads IdTextCache::kMaxWordSize bytes from
  // token.data(), which must all be readable. False once the run stops.
  // That is looked at once a batch, so a few more calls may return true.
  bool word(std::string_view token, std::uint64_t offset = 0) {
    if (token.size() > IdTextCache::kMaxWordSize) [[unlikely]]
      return long_word(token, offset);
    // The key and its cache entry are worked out in registers before
    // anything is stored, so nothing is read back from memory.
    const IdTextCache::Key key = IdTextCache::key_of(token);
    const std::size_t index = cache_.index_of(key);
    cache_.prefetch(index);
    Batch& batch = *filling_batch_;
    const std::size_t i = batch.count;
    batch.keys[i] = key;
    batch.cache_index[i] = static_cast<std::uint32_t>(index);
    batch.size[i] = static_cast<std::uint8_t>(token.size());
    batch.offset[i] = offset;
    batch.count = i + 1;
    if (i + 1 == kBatch) [[unlikely]] {
      advance();
      return !stop_.stopped();
    }
    return true;
  }

  void line_end() {
    Batch& batch = *filling_batch_;
    // A line end rides on the word before it; it needs an entry of its own
    // only where the batch holds no such word.
    if (batch.count == 0 || batch.line_end[batch.count - 1] != 0) {
      const std::size_t i = batch.count++;
      batch.keys[i] = IdTextCache::Key{};
      batch.size[i] = kNoWord;
      batch.cache_index[i] = 0;
    }
    batch.line_end[batch.count - 1] = 1;
    if (out_.line_flushed()) {
      drain();
      out_.flush();
    } else if (batch.count == kBatch) {
      advance();
    }
  }

  // Takes every queued token through its remaining steps, oldest first,
  // and writes its id.
  void drain();

  // Tokens of words the vocabulary would not take, that got an id or were
  // dropped.
  std::uint64_t unknown_tokens() const { return unknown_tokens_; }

 private:
  // 64 tokens a batch (bench/RESULTS.md, tuning choices).
  static constexpr std::size_t kBatch = 64;
  static_assert(kBatch <= 256, "Batch::misses holds indexes in a byte");
  // A batch fills (its cache entries fetched), then takes four steps: cache
  // checked and slots fetched, marks fetched, words fetched, ids written.
  static constexpr std::size_t kBatches = 5;
  static constexpr std::uint8_t kNoWord = 0;  // in Batch::size: a line end alone
  // The text of an id of more than seven digits, which has no packed text:
  // no packed text begins with the byte 1.
  static constexpr id_text::Packed kUnpacked = 1;

  struct Batch {
    std::size_t count = 0;
    std::size_t miss_count = 0;  // words the cache lacked, listed in misses
    std::uint8_t misses[kBatch];
    IdTextCache::Key keys[kBatch];
    std::uint32_t cache_index[kBatch];
    std::uint8_t size[kBatch];           // the word's, or kNoWord
    std::uint8_t line_end[kBatch] = {};  // 1 when a line end follows
    id_text::Packed text[kBatch];        // the cached ID text, or 0 when the cache lacked the word
    WordId id[kBatch];                   // with the text, its WordId, for counting
    std::uint64_t hash[kBatch];          // for the words the cache lacked
    std::uint64_t offset[kBatch];        // where the token begins in the input
  };

  Batch& batch_at(std::size_t steps_done) { return batches_[(filling_ + kBatches - steps_done) % kBatches]; }

  // Moves every batch one step on and starts filling an empty one.
  void advance();
  void check_cache(Batch& batch);
  void fetch_marks(const Batch& batch) const;
  void fetch_words(const Batch& batch) const;
  void write(Batch& batch);
  template <bool kCounting, std::size_t kWidth, bool kOffsets>
  void write(Batch& batch);
  bool long_word(std::string_view token, std::uint64_t offset);
  // Whether the ids must be read with the texts from the cache.
  bool needs_ids() const { return counts_ != nullptr || output_.binary(); }
  // Room in the output for a batch: an id and a line end each, and the
  // eight bytes a packed text is copied as.
  static constexpr std::size_t kBatchText = kBatch * id_text::kMaxEntrySize + sizeof(id_text::Packed);

  IdOutput& output_;
  OutputFile& out_;
  Vocabulary& vocabulary_;
  StopReason& stop_;
  WordCounts* counts_;
  UnknownWords unknown_;
  IdTextCache cache_;
  Batch batches_[kBatches];
  std::size_t filling_ = 0;
  Batch* filling_batch_ = &batches_[0];
  std::uint64_t unknown_tokens_ = 0;
  bool refused_ = false;  // a word was refused: nothing more is written
};

}  // namespace wordids
