#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vocabulary/growable_array.h"
#include "ids/id_text.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_hash.h"

namespace wordids {

// Remembers, for short words seen recently, the exact bytes that go into the
// ID file for them: a space and the id in decimal.
//
// Most tokens of a text are a few thousand frequent short words. For them a
// lookup here costs a multiply and one compare, against a hash, a table probe
// and a byte comparison in the vocabulary, and the text needs no formatting.
// The cache is direct-mapped; a word it does not hold goes to the vocabulary.
class IdTextCache {
 public:
  static constexpr std::size_t kMaxWordSize = 16;

  // A short word's bytes, zero-padded to 16. Tokens hold no NUL, so the
  // padding cannot be mistaken for word bytes and the key fixes the length
  // too. The empty key matches no entry: the cache holds no empty word.
  struct Key {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::string_view word(std::size_t size) const { return {reinterpret_cast<const char*>(this), size}; }
  };

  // 2^17 entries, 4 MiB: room for the frequent words of a large English
  // vocabulary (bench/RESULTS.md, tuning choices).
  static constexpr unsigned kDefaultIndexBits = 17;

  // A cache of 2^index_bits entries, its index keyed by `seed`.
  explicit IdTextCache(unsigned index_bits = kDefaultIndexBits, std::uint64_t seed = 0)
      : shift_(64 - index_bits), hash_(seed) {
    // calloc() takes zeroed pages from the system and leaves them untouched
    // until an entry is stored, which matters for short runs. One entry more
    // leaves room to align the array.
    const std::size_t entries = std::size_t{1} << index_bits;
    raw_ = allocate_or_handle([entries] { return std::calloc(entries + 1, sizeof(Entry)); });
    const auto address = reinterpret_cast<std::uintptr_t>(raw_);
    entries_ = reinterpret_cast<Entry*>((address + alignof(Entry) - 1) & ~(alignof(Entry) - 1));
  }
  ~IdTextCache() { std::free(raw_); }
  IdTextCache(const IdTextCache&) = delete;
  IdTextCache& operator=(const IdTextCache&) = delete;

  // The key of `word`, of at most kMaxWordSize bytes. Reads kMaxWordSize
  // bytes from word.data(), which must all be readable.
  static Key key_of(std::string_view word) {
    Key key;
#if defined(__SSE2__)
    // One load and a mask instead of a copy of variable length.
    alignas(16) static constexpr unsigned char kKeep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(word.data()));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - word.size()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&key), _mm_and_si128(bytes, keep));
#else
    std::memcpy(&key, word.data(), word.size());
#endif
    return key;
  }

  // The short-word hash of the run's other caches, keyed by the seed drawn
  // for the run, so that words cannot be made to share an entry: that would
  // not change a byte, but would slow every lookup down to the vocabulary's.
  std::size_t index_of(const Key& key) const {
    return static_cast<std::size_t>(hash_.short_word(key.low, key.high) >> shift_);
  }

  void prefetch(std::size_t index) const { __builtin_prefetch(&entries_[index]); }

  // The cached ID text of the word, or 0 when the word is not cached.
  id_text::Packed find(const Key& key, std::size_t index) const {
    const Entry& entry = entries_[index];
    return entry.key.low == key.low && entry.key.high == key.high ? entry.text : 0;
  }

  // Caches the ID text of the word.
  void store(const Key& key, std::size_t index, id_text::Packed text, WordId id) {
    Entry& entry = entries_[index];
    entry.key = key;
    entry.text = text;
    entry.id = id;
  }

  // The WordId of the word whose text find() returned at `index`.
  WordId id_at(std::size_t index) const { return entries_[index].id; }

 private:
  // 32 bytes, so that an entry never straddles two cache lines.
  struct alignas(32) Entry {
    Key key;
    id_text::Packed text = 0;
    WordId id = 0;
  };

  unsigned shift_;
  WordHash hash_;
  void* raw_ = nullptr;
  Entry* entries_ = nullptr;
};

}  // namespace wordids
