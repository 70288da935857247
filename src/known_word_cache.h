#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "id_text.h"
#include "id_text_cache.h"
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
// the key read after it. The cache is two-way set-associative, a set to a
// cache line, and never evicts: the first words merged, which in a text are
// mostly its frequent ones, keep their entries. A word it lacks goes to the
// merge, which is always right.
class KnownWordCache {
 public:
  // 2^16 sets of two entries, 4 MiB, taken from the system only as entries
  // are written.
  static constexpr unsigned kDefaultIndexBits = 16;

  explicit KnownWordCache(const WordHash& hash, unsigned index_bits = kDefaultIndexBits);

  // Where the lookup of a word of at most 16 bytes starts. Reads 16 bytes
  // from word.data(), which must all be readable.
  struct Probe {
    IdTextCache::Key key;
    std::size_t index;
  };
  Probe probe_of(std::string_view word) const {
    const IdTextCache::Key key = IdTextCache::key_of(word);
    return {key, static_cast<std::size_t>(hash_.short_word(key.low, key.high) >> shift_)};
  }
  void prefetch(const Probe& probe) const { __builtin_prefetch(&sets_[probe.index]); }

  // The ID text of the word of `probe`, or 0.
  id_text::Packed find(const Probe& probe) const {
    for (const Entry& entry : sets_[probe.index].ways) {
      const id_text::Packed text = entry.text.load(std::memory_order_acquire);
      if (text == 0) return 0;  // ways fill in order
      if (entry.low.load(std::memory_order_relaxed) == probe.key.low &&
          entry.high.load(std::memory_order_relaxed) == probe.key.high) {
        return text;
      }
    }
    return 0;
  }

  // Remembers the ID text of `word`, of at most 16 bytes, unless its entry
  // is taken or the id does not fit a packed text. Only one thread may call it.
  void publish(std::string_view word, WordId id) {
    if (id > id_text::kMaxPackedId) return;
    const Probe probe = probe_of(word);
    Entry* free = nullptr;
    for (Entry& way : sets_[probe.index].ways) {
      if (way.text.load(std::memory_order_relaxed) == 0) {
        free = &way;
        break;
      }
    }
    if (free == nullptr) return;
    Entry& entry = *free;
    char text[id_text::kMaxIdSize];
    const char* end = id_text::format_id(text, id);
    entry.low.store(probe.key.low, std::memory_order_relaxed);
    entry.high.store(probe.key.high, std::memory_order_relaxed);
    entry.text.store(id_text::pack({text, static_cast<std::size_t>(end - text)}), std::memory_order_release);
  }

 private:
  struct Entry {
    std::atomic<std::uint64_t> low;
    std::atomic<std::uint64_t> high;
    std::atomic<id_text::Packed> text;
  };
  struct alignas(64) Set {
    Entry ways[2];
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  const WordHash& hash_;
  unsigned shift_;
  struct Free {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, Free> raw_;
  Set* sets_;
};

}  // namespace wordids
