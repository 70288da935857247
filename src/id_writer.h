#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "id_text_cache.h"
#include "output_file.h"
#include "vocabulary.h"

namespace wordids {

// Writes the ID file: a space and the WordId of every kept token, and the
// line ends, in input order.
//
// A lookup is little work but mostly waiting for memory: for the cache entry,
// and for a word the cache lacks, the vocabulary's slot, mark and stored word
// in turn. So short words are queued and looked up kDepth tokens after they
// arrive, and each of those loads is started a quarter of the queue after the
// one it needs: the waits of many lookups overlap instead of adding up. The
// bytes written are the same, in the same order.
//
// An output that is flushed at every line end gets each line as soon as its
// line end arrives: the queue is emptied first.
class IdWriter {
 public:
  // `cache_bits` sizes the cache (IdTextCache), smaller for tests.
  IdWriter(OutputFile& out, Vocabulary& vocabulary,
           unsigned cache_bits = IdTextCache::kDefaultIndexBits)
      : out_(out), vocabulary_(vocabulary), cache_(cache_bits) {}

  // Queues a token for its id. Reads IdTextCache::kMaxWordSize bytes from
  // token.data(), which must all be readable. False when a new word found
  // the vocabulary full; nothing more is written then.
  bool word(std::string_view token) {
    if (token.size() > IdTextCache::kMaxWordSize) return long_word(token);
    Pending& pending = push();
    pending.key = IdTextCache::key_of(token);
    pending.cache_index = static_cast<std::uint32_t>(cache_.index_of(pending.key));
    pending.size = static_cast<std::uint8_t>(token.size());
    pending.kind = Kind::kWord;
    cache_.prefetch(pending.cache_index);
    advance();
    return !full_;
  }

  void line_end() {
    push().kind = Kind::kLineEnd;
    advance();
    if (out_.line_flushed()) retire_all();
  }

  // Writes what is queued; false as for word().
  bool finish() {
    retire_all();
    return !full_;
  }

 private:
  // Deep enough that a cache entry or table slot fetched from main memory has
  // arrived when the word reaches the next stage, 16 tokens later.
  static constexpr std::size_t kDepth = 64;
  static constexpr std::size_t kStage = kDepth / 4;  // tokens between two loads

  enum class Kind : std::uint8_t { kLineEnd, kWord, kHashed, kCached };
  struct Pending {
    IdTextCache::Key key;
    std::uint64_t known;  // kHashed: the vocabulary hash; kCached: the text
    std::uint32_t cache_index;
    std::uint8_t size;
    Kind kind;
  };

  Pending& at(std::uint64_t number) { return queue_[number % kDepth]; }

  // The entry for the next token, retiring the oldest when the queue is full.
  Pending& push() {
    if (pushed_ - retired_ == kDepth) retire(at(retired_++));
    return at(pushed_++);
  }

  // Moves the tokens at the stage boundaries one load further.
  void advance() {
    const std::uint64_t queued = pushed_ - retired_;
    if (queued <= kStage) return;
    Pending& first = at(pushed_ - 1 - kStage);
    if (first.kind == Kind::kWord) settle_or_fetch_slot(first);
    if (queued <= 2 * kStage) return;
    if (const Pending& second = at(pushed_ - 1 - 2 * kStage); second.kind == Kind::kHashed) {
      vocabulary_.prefetch_mark(second.known);
    }
    if (queued <= 3 * kStage) return;
    if (const Pending& third = at(pushed_ - 1 - 3 * kStage); third.kind == Kind::kHashed) {
      vocabulary_.prefetch_word(third.known);
    }
  }

  void settle_or_fetch_slot(Pending& pending) {
    if (const std::uint64_t text = cache_.find(pending.key, pending.cache_index)) {
      pending.known = text;
      pending.kind = Kind::kCached;
    } else {
      pending.known = Vocabulary::hash(pending.key.word(pending.size));
      vocabulary_.prefetch_slot(pending.known);
      pending.kind = Kind::kHashed;
    }
  }

  void retire(Pending& pending) {
    if (pending.kind == Kind::kCached && !full_) [[likely]] {
      write_text(pending.known);
    } else {
      retire_slowly(pending);
    }
  }

  void write_text(std::uint64_t text) {
    char* const start = out_.reserve(sizeof text);
    std::memcpy(start, &text, sizeof text);
    out_.commit(start + IdTextCache::text_size(text));
  }

  void retire_slowly(Pending& pending);
  void retire_all();
  bool long_word(std::string_view token);
  // Writes the id of `word` and returns its text; false when the
  // vocabulary is full.
  bool write_id_of(std::string_view word, const std::uint64_t* word_hash, std::string_view& text);

  OutputFile& out_;
  Vocabulary& vocabulary_;
  IdTextCache cache_;
  Pending queue_[kDepth];
  std::uint64_t pushed_ = 0;   // tokens queued so far
  std::uint64_t retired_ = 0;  // tokens written so far
  bool full_ = false;          // the vocabulary refused a word
};

}  // namespace wordids
