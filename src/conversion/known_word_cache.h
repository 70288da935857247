#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ids/id_text.h"
#include "ids/id_text_cache.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_hash.h"

namespace wordids {

// The ID text of short words the run has merged already, for the threads
// that convert chunks: they find nearly every token of a text here, with a
// load of its own bytes, a multiply, a compare and an eight-byte copy, as
// the one-thread path does in its IdTextCache, without waiting for the
// serial merge.
//
// Entries are written by the one thread that merges and read by any thread
// without a lock. A reader sees an entry whole or not at all: each entry
// has a version, odd while it is written, and a reader takes what it read
// only if the version was the same, and even, before and after.
//
// The cache follows the text: the words merged first take the free entries,
// and once it is full, a word the run knew but the cache lacked, met at
// least twice in one chunk, takes the place of one of its set's two words
// (the two in turn). A text that opens with many rare words thus does not
// keep them for the rest of the run. A word it lacks goes to the merge,
// which is always right, but costs a gap in the chunk's text and a serial
// lookup: a word may stand in either of two sets of two entries, a set to a
// cache line, and goes to its second set only when its first is full, so
// that most words are found with one load.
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
  // there already or the id does not fit a packed text; in a free entry, or
  // with `replace`, in place of another word when its sets are full. Only
  // one thread may call it.
  void publish(std::string_view word, WordId id, bool replace = false) {
    if (id > id_text::kMaxPackedId) return;
    const Probe probe = probe_of(word);
    Set& first = sets_[first_set(probe.hash)];
    Set& second = sets_[second_set(probe.hash)];
    bool present = false;
    Entry* free = free_way(first, probe.key, present);
    if (free == nullptr && !present) free = free_way(second, probe.key, present);
    if (present) return;
    if (free != nullptr) {
      ++used_;
    } else if (replace) {
      std::uint8_t& turn = turns_[first_set(probe.hash)];
      free = &first.ways[turn];
      turn ^= 1;
    } else {
      return;
    }
    char text[id_text::kMaxIdSize];
    const char* end = id_text::format_id(text, id);
    Entry& entry = *free;
    // Each field is a release store, after the odd version: a reader that
    // sees any of them sees the version changed after it.
    const std::uint32_t version = entry.version.load(std::memory_order_relaxed);
    entry.version.store(version + 1, std::memory_order_relaxed);
    entry.low.store(probe.key.low, std::memory_order_release);
    entry.high.store(probe.key.high, std::memory_order_release);
    entry.id.store(id, std::memory_order_release);
    entry.text.store(id_text::pack({text, static_cast<std::size_t>(end - text)}), std::memory_order_release);
    entry.version.store(version + 2, std::memory_order_release);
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
    std::atomic<std::uint32_t> version;  // odd while written
  };
  struct alignas(64) Set {
    Entry ways[2];
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  // The two sets a word may stand in, from independent bits of its hash.
  std::size_t first_set(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  std::size_t second_set(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & mask_; }

  // The text of `key` in `set`, or 0; `full` tells whether both ways are
  // taken, so that the word may stand in its other set. Ways fill in order,
  // and once taken stay taken.
  static id_text::Packed find_in(const Set& set, const IdTextCache::Key& key, bool& full, WordId& id) {
    for (const Entry& entry : set.ways) {
      const std::uint32_t version = entry.version.load(std::memory_order_acquire);
      const id_text::Packed text = entry.text.load(std::memory_order_acquire);
      if (text == 0) return 0;
      // Acquire loads, so that the version is read again after them.
      if (entry.low.load(std::memory_order_acquire) == key.low &&
          entry.high.load(std::memory_order_acquire) == key.high) {
        id = entry.id.load(std::memory_order_acquire);
        // Read while the entry changed: taken as not found.
        if (version % 2 != 0 || entry.version.load(std::memory_order_relaxed) != version) return 0;
        return text;
      }
    }
    full = true;
    return 0;
  }
  // The first free way of `set`, or none; `present` tells whether `key`
  // holds one.
  static Entry* free_way(Set& set, const IdTextCache::Key& key, bool& present) {
    for (Entry& way : set.ways) {
      if (way.text.load(std::memory_order_relaxed) == 0) return &way;
      if (way.low.load(std::memory_order_relaxed) == key.low && way.high.load(std::memory_order_relaxed) == key.high) {
        present = true;
        return nullptr;
      }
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
  // For each set, the way that the next word put in place of another takes;
  // the publishing thread's alone.
  std::vector<std::uint8_t> turns_;
};

}  // namespace wordids
