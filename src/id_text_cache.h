#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // " 9999999" is the longest text that fits an entry's eight bytes.
  static constexpr std::int64_t kMaxId = 9'999'999;

  // A short word's bytes, zero-padded to 16. Tokens hold no NUL, so the
  // padding cannot be mistaken for word bytes and the key fixes the length
  // too. The empty key matches no entry: the cache holds no empty word.
  struct Key {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::string_view word(std::size_t size) const {
      return {reinterpret_cast<const char*>(this), size};
    }
  };

  IdTextCache() : entries_(new Entry[kEntries]()) {}

  // The key of `word`, of at most kMaxWordSize bytes. Reads kMaxWordSize
  // bytes from word.data(), which must all be readable.
  static Key key_of(std::string_view word) {
    Key key;
#if defined(__SSE2__)
    // One load and a mask instead of a copy of variable length.
    alignas(16) static constexpr unsigned char kKeep[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(word.data()));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - word.size()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&key), _mm_and_si128(bytes, keep));
#else
    std::memcpy(&key, word.data(), word.size());
#endif
    return key;
  }

  static std::size_t index_of(const Key& key) {
    const std::uint64_t mixed = (key.low ^ (key.high * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(mixed >> (64 - kIndexBits));
  }

  void prefetch(std::size_t index) const { __builtin_prefetch(&entries_[index]); }

  // The cached text for the word as eight bytes padded with NULs, or 0 when
  // the word is not cached.
  std::uint64_t find(const Key& key, std::size_t index) const {
    const Entry& entry = entries_[index];
    return entry.key.low == key.low && entry.key.high == key.high ? entry.text : 0;
  }

  // Caches `text`, of one to eight bytes and no NUL, for the word.
  void store(const Key& key, std::size_t index, std::string_view text) {
    Entry& entry = entries_[index];
    entry.key = key;
    entry.text = 0;
    std::memcpy(&entry.text, text.data(), text.size());
  }

  // The number of bytes of a text returned by find().
  static std::size_t text_size(std::uint64_t text) {
    return 8 - static_cast<std::size_t>(__builtin_clzll(text)) / 8;
  }

 private:
  static constexpr unsigned kIndexBits = 17;
  static constexpr std::size_t kEntries = std::size_t{1} << kIndexBits;

  // 32 bytes, so that an entry never straddles two cache lines.
  struct alignas(32) Entry {
    Key key;
    std::uint64_t text = 0;
  };

  std::unique_ptr<Entry[]> entries_;
};

}  // namespace wordids
