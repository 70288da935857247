#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "id_text.h"
#include "id_text_cache.h"
#include "vocabulary.h"
#include "word_hash.h"

namespace wordids {

// The ID text of short words the run has merged already, for the threads
// that convert chunks: they find nearly every token of a text here, with a
// load of its own bytes, a multiply, a compare and an eight-byte copy, as
// the one-thread path does in its IdTextCache, without waiting for the
// serial merge.
//
// A WordId never changes once given, so an entry, once made, is true for
// the rest of the run: entries are written once, by the one thread that
// merges, and read by any thread without a lock. A reader sees an entry
// whole or not at all: the text is published last, with release order, and
// the key read after it. Entries never move or go: the first words merged,
// which in a text are mostly its frequent ones, keep theirs (and the words
// of a vocabulary the run started from take theirs as the text first meets
// them, while there is room). A word it
// lacks goes to the merge, which is always right, but costs a gap in the
// chunk's text and a serial lookup, so the cache fills well: a word may
// stand in either of two sets of two entries, a set to a cache line, and
// goes to its second set only when its first is full, so that the frequent
// words, merged first, are found with one load.
class KnownWordCache {
 public:
  // 2^17 sets of two entries, 8 MiB, taken from the system only as entries
  // are written.
  static constexpr unsigned kDefaultIndexBits = 17;

  explicit KnownWordCache(const WordHash& hash, unsigned index_bits = kDefaultIndexBits);

  // Where the lookup of a word of at most 16 bytes starts. Reads 16 bytes
  // from word.data(), which must all be readable.
  struct Probe {
    IdTextCache::Key key;
    std::uint64_t hash;
  };
  Probe probe_of(std::string_view word) const {
    const IdTextCache::Key key = IdTextCache::key_of(word);
    return {key, hash_.short_word(key.low, key.high)};
  }
  // Starts loading the word's first set; with `both`, its second too.
  void prefetch(const Probe& probe, bool both = false) const {
    __builtin_prefetch(&sets_[first_set(probe.hash)]);
    if (both) __builtin_prefetch(&sets_[second_set(probe.hash)]);
  }

  // The ID text of the word of `probe`, or 0; `id` gets its WordId.
  id_text::Packed find(const Probe& probe, WordId& id) const {
    bool full = false;
    const id_text::Packed text = find_in(sets_[first_set(probe.hash)], probe.key, full, id);
    if (text != 0 || !full) [[likely]]
      return text;
    return find_in(sets_[second_set(probe.hash)], probe.key, full, id);
  }

  // Remembers the ID text of `word`, of at most 16 bytes, unless it is
  // there already, its entries are taken or the id does not fit a packed
  // text. Only one thread may call it.
  void publish(std::string_view word, WordId id) {
    if (id > id_text::kMaxPackedId) return;
    const Probe probe = probe_of(word);
    Entry* free = free_way(sets_[first_set(probe.hash)], probe.key);
    if (free == nullptr) free = free_way(sets_[second_set(probe.hash)], probe.key);
    if (free == nullptr) return;
    Entry& entry = *free;
    char text[id_text::kMaxIdSize];
    const char* end = id_text::format_id(text, id);
    entry.low.store(probe.key.low, std::memory_order_relaxed);
    entry.high.store(probe.key.high, std::memory_order_relaxed);
    entry.id.store(id, std::memory_order_relaxed);
    entry.text.store(id_text::pack({text, static_cast<std::size_t>(end - text)}), std::memory_order_release);
    ++used_;
  }

  // Whether most entries are taken, so that publishing a word that the run
  // knew already is seldom worth a try.
  bool mostly_full() const { return used_ >= capacity_ / 8 * 7; }

 private:
  struct Entry {
    std::atomic<std::uint64_t> low;
    std::atomic<std::uint64_t> high;
    std::atomic<id_text::Packed> text;
    std::atomic<WordId> id;
  };
  struct alignas(64) Set {
    Entry ways[2];
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  // The two sets a word may stand in, from independent bits of its hash.
  std::size_t first_set(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  std::size_t second_set(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & mask_; }

  // The text of `key` in `set`, or 0; `full` tells whether both ways are
  // taken, so that the word may stand in its other set. Ways fill in order.
  static id_text::Packed find_in(const Set& set, const IdTextCache::Key& key, bool& full, WordId& id) {
    for (const Entry& entry : set.ways) {
      const id_text::Packed text = entry.text.load(std::memory_order_acquire);
      if (text == 0) return 0;
      if (entry.low.load(std::memory_order_relaxed) == key.low &&
          entry.high.load(std::memory_order_relaxed) == key.high) {
        id = entry.id.load(std::memory_order_relaxed);
        return text;
      }
    }
    full = true;
    return 0;
  }
  // The first free way of `set`, or none: also when `key` holds one.
  static Entry* free_way(Set& set, const IdTextCache::Key& key) {
    for (Entry& way : set.ways) {
      if (way.text.load(std::memory_order_relaxed) == 0) return &way;
      if (way.low.load(std::memory_order_relaxed) == key.low && way.high.load(std::memory_order_relaxed) == key.high)
        return nullptr;
    }
    return nullptr;
  }

  const WordHash& hash_;
  unsigned shift_;
  std::size_t mask_;
  struct Free {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, Free> raw_;
  Set* sets_;
  std::size_t capacity_;  // entries
  std::size_t used_ = 0;  // by the one thread that publishes
};

}  // namespace wordids
