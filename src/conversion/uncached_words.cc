#include "conversion/uncached_words.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ids/id_text_cache.h"

namespace wordids {

UncachedWords::UncachedWords(const WordHash& hash) : hash_(hash), slots_(256) {}

void UncachedWords::clear() {
  // Only the slots in use are emptied, found again by their words, so that
  // a table grown for one chunk of many words costs nothing later. They are
  // emptied after all are found: an emptied slot would cut others' probes.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t n = 0; n < words_.size(); ++n) {
    std::size_t i = table_hash(words_[n].view()) & mask;
    while (slots_[i].number_plus_one != n + 1) i = (i + 1) & mask;
    used_.push_back(i);
  }
  for (const std::size_t i : used_) slots_[i] = Slot{};
  used_.clear();
  words_.clear();
}

std::uint64_t UncachedWords::table_hash(std::string_view word) const {
  if (word.size() > IdTextCache::kMaxWordSize) return hash_(word);
  const IdTextCache::Key key = IdTextCache::key_of(word);
  return hash_.short_word(key.low, key.high);
}

std::uint32_t UncachedWords::number_of(std::string_view word) {
  const std::uint64_t hash = table_hash(word);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].number_plus_one != 0; i = (i + 1) & mask) {
    if (slots_[i].hash != hash) continue;
    Word& stored = words_[slots_[i].number_plus_one - 1];
    if (stored.size == word.size() && std::memcmp(stored.data, word.data(), word.size()) == 0) {
      ++stored.tokens;
      return slots_[i].number_plus_one - 1;
    }
  }
  const auto number = static_cast<std::uint32_t>(words_.size());
  // The Vocabulary's hash, for the merge.
  words_.push_back({word.data(), word.size(), word.size() > IdTextCache::kMaxWordSize ? hash : hash_(word)});
  slots_[i] = {hash, number + 1};
  // At most a quarter full, so that probes stay short.
  if (words_.size() * 4 > slots_.size()) grow();
  return number;
}

void UncachedWords::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.number_plus_one == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].number_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace wordids
