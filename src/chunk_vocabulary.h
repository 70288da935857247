#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "id_text_cache.h"
#include "word_hash.h"

namespace wordids {

// The distinct words of one chunk of the input, in order of first
// appearance within it: a word's position is its local id. Words are views
// into the chunk's bytes, which must outlive them, and each keeps the hash
// the run's Vocabulary takes it by, taken once, when it is new, so that
// merging the words costs no second hash.
//
// Each slot of the table holds the first 16 bytes of its word: a word of up
// to 16 bytes, nearly every token of a text, is found with one load of its
// own bytes, a keyed multiply and a compare within the slot, without
// touching the chunk's bytes. The table is reused from chunk to chunk and
// small enough to stay in the processor's caches.
class ChunkVocabulary {
 public:
  explicit ChunkVocabulary(const WordHash& hash) : hash_(hash) {}

  // Forgets every word, keeping the memory for the next chunk.
  void clear();

  // The local id of `word`, appended when new. Reads 16 bytes from
  // word.data(), which must all be readable.
  std::uint32_t id_of(std::string_view word) {
    const auto size = static_cast<std::uint32_t>(word.size());
    if (size > kKeySize) [[unlikely]] return long_id_of(word);
    const IdTextCache::Key key = IdTextCache::key_of(word);
    for (std::size_t i = hash_.short_word(key.low, key.high) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key.low == key.low && slot.key.high == key.high && slot.size == size) return slot.id_plus_one - 1;
      if (slot.id_plus_one == 0) return add(word, key, i, hash_(word));
    }
  }

  std::size_t size() const { return words_.size(); }
  std::string_view word(std::uint32_t id) const { return {words_[id].data, words_[id].size}; }
  std::uint64_t hash(std::uint32_t id) const { return words_[id].hash; }

 private:
  static constexpr std::uint32_t kKeySize = IdTextCache::kMaxWordSize;
  struct Slot {
    IdTextCache::Key key;       // the word's first 16 bytes, NUL padded when shorter
    std::uint32_t size;         // the word's, so that no prefix passes for it
    std::uint32_t id_plus_one;  // 0: empty
  };
  struct Word {
    const char* data;
    std::size_t size;
    std::uint64_t hash;  // the Vocabulary's
  };

  std::uint32_t long_id_of(std::string_view word);
  std::uint32_t add(std::string_view word, const IdTextCache::Key& key, std::size_t slot, std::uint64_t word_hash);
  std::size_t home_of(const Word& word) const;
  void grow();

  const WordHash& hash_;
  static constexpr std::size_t kInitialSlots = 4096;
  std::vector<Slot> slots_ = std::vector<Slot>(kInitialSlots);
  std::size_t mask_ = kInitialSlots - 1;
  std::vector<Word> words_;
};

}  // namespace wordids
