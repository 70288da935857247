#include "chunk_vocabulary.h"

#include <algorithm>
#include <bit>

namespace wordids {

void ChunkVocabulary::clear() {
  // A table grown for an unusual chunk goes back to a size the next one is
  // likely to need, so that clearing it stays cheap.
  const std::size_t wanted = std::max(kInitialSlots, std::bit_ceil(words_.size() * 4));
  if (slots_.size() > 2 * wanted) {
    slots_.assign(wanted, Slot{});
    mask_ = wanted - 1;
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  words_.clear();
}

std::size_t ChunkVocabulary::home_of(const Word& word) const {
  if (word.size > kKeySize) return word.hash & mask_;
  const IdTextCache::Key key = IdTextCache::key_of({word.data, word.size});
  return hash_.short_word(key.low, key.high) & mask_;
}

std::uint32_t ChunkVocabulary::long_id_of(std::string_view word) {
  // Words over 16 bytes are found by their full hash, and compared whole.
  IdTextCache::Key key;
  std::memcpy(&key, word.data(), sizeof key);
  const std::uint64_t word_hash = hash_(word);
  const auto size = static_cast<std::uint32_t>(word.size());
  for (std::size_t i = word_hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.id_plus_one == 0) return add(word, key, i, word_hash);
    if (slot.size == size && slot.key.low == key.low && slot.key.high == key.high) {
      const Word& stored = words_[slot.id_plus_one - 1];
      if (std::memcmp(stored.data + kKeySize, word.data() + kKeySize, size - kKeySize) == 0) {
        return slot.id_plus_one - 1;
      }
    }
  }
}

std::uint32_t ChunkVocabulary::add(std::string_view word, const IdTextCache::Key& key, std::size_t slot,
                                   std::uint64_t word_hash) {
  const auto id = static_cast<std::uint32_t>(words_.size());
  words_.push_back({word.data(), word.size(), word_hash});
  slots_[slot] = {key, static_cast<std::uint32_t>(word.size()), id + 1};
  // At most half full, so that probes stay short.
  if (words_.size() * 2 > slots_.size()) grow();
  return id;
}

void ChunkVocabulary::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id_plus_one == 0) continue;
    std::size_t i = home_of(words_[slot.id_plus_one - 1]);
    while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

}  // namespace wordids
