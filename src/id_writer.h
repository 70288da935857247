#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "id_text.h"
#include "id_text_cache.h"
#include "output_file.h"
#include "stop_reason.h"
#include "vocabulary.h"
#include "word_counts.h"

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
// A new word that finds the vocabulary full is given to `stop`; nothing is
// written from it on, and so after any other reason to stop.
class IdWriter {
 public:
  // `cache_bits` sizes the cache (IdTextCache), smaller for tests.
  // With `counts`, every token's word is counted there.
  IdWriter(OutputFile& out, Vocabulary& vocabulary, StopReason& stop,
           unsigned cache_bits = IdTextCache::kDefaultIndexBits, WordCounts* counts = nullptr)
      : out_(out),
        vocabulary_(vocabulary),
        stop_(stop),
        counts_(counts),
        cache_(cache_bits, vocabulary.seed()) {}

  // Queues a token for its id. Reads IdTextCache::kMaxWordSize bytes from
  // token.data(), which must all be readable. False once the run stops.
  // That is looked at once a batch, so a few more calls may return true.
  bool word(std::string_view token) {
    if (token.size() > IdTextCache::kMaxWordSize) [[unlikely]]
      return long_word(token);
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

 private:
  // 64 tokens a batch: English text ran 7 % faster than with 32, and no
  // corpus slower; 128 gained nothing more.
  static constexpr std::size_t kBatch = 64;
  static_assert(kBatch <= 256, "Batch::misses holds indexes in a byte");
  // A batch fills (its cache entries fetched), then takes four steps: cache
  // checked and slots fetched, marks fetched, words fetched, ids written.
  static constexpr std::size_t kBatches = 5;
  static constexpr std::uint8_t kNoWord = 0;  // in Batch::size: a line end alone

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
  };

  Batch& batch_at(std::size_t steps_done) { return batches_[(filling_ + kBatches - steps_done) % kBatches]; }

  // Moves every batch one step on and starts filling an empty one.
  void advance();
  void check_cache(Batch& batch);
  void fetch_marks(const Batch& batch) const;
  void fetch_words(const Batch& batch) const;
  void write(Batch& batch);
  template <bool kCounting>
  void write(Batch& batch);
  bool long_word(std::string_view token);
  // Room in the output for a batch: an id and a line end each, and the
  // eight bytes a packed text is copied as.
  static constexpr std::size_t kBatchText = kBatch * id_text::kMaxEntrySize + sizeof(id_text::Packed);

  OutputFile& out_;
  Vocabulary& vocabulary_;
  StopReason& stop_;
  WordCounts* counts_;
  IdTextCache cache_;
  Batch batches_[kBatches];
  std::size_t filling_ = 0;
  Batch* filling_batch_ = &batches_[0];
};

}  // namespace wordids
