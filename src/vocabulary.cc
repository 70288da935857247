#include "vocabulary.h"

#include <cstring>

#include <xxhash.h>

#include "output_file.h"

namespace wordids {

namespace {

constexpr unsigned kInitialCapacityLog2 = 12;

std::uint64_t hash_of(std::string_view word) { return XXH3_64bits(word.data(), word.size()); }

}  // namespace

Vocabulary::Vocabulary(std::size_t max_words) : max_words_(max_words) {
  starts_.push_back(0);
  rebuild_table(kInitialCapacityLog2);
}

// A slot holds id + 1 in its low id_bits_ bits, where the table has
// 2^id_bits_ slots and so more slots than words, and the top bits of the
// word's hash above them. A probe reads the word's bytes only when that
// fingerprint matches.
void Vocabulary::insert_slot(std::uint64_t hash, std::uint32_t id) {
  const std::uint64_t fingerprint = id_bits_ >= 32 ? 0 : hash >> (32 + id_bits_);
  std::uint64_t i = hash & slot_mask_;
  while (slots_[i] != 0) i = (i + 1) & slot_mask_;
  slots_[i] = static_cast<std::uint32_t>(fingerprint << id_bits_ | (std::uint64_t{id} + 1));
}

void Vocabulary::rebuild_table(std::size_t capacity_log2) {
  // The old table goes before the new one is built, so the two never take
  // memory at the same time; the words themselves give back every slot.
  slots_.assign_zeros(std::size_t{1} << capacity_log2);
  slot_mask_ = (std::uint64_t{1} << capacity_log2) - 1;
  id_bits_ = static_cast<unsigned>(capacity_log2);
  grow_at_ = (std::size_t{1} << capacity_log2) / 10 * 8;
  for (std::size_t id = 0; id < size(); ++id) {
    insert_slot(hash_of(word(static_cast<WordId>(id))), static_cast<std::uint32_t>(id));
  }
}

std::string_view Vocabulary::word(WordId id) const {
  const auto k = static_cast<std::size_t>(id);
  return {text_.data() + starts_[k], starts_[k + 1] - starts_[k] - 1};
}

WordId Vocabulary::id_of(std::string_view word) {
  const std::uint64_t hash = hash_of(word);
  const std::uint64_t fingerprint = id_bits_ >= 32 ? 0 : hash >> (32 + id_bits_);
  const std::uint32_t id_mask =
      id_bits_ >= 32 ? 0xFFFF'FFFFu : static_cast<std::uint32_t>((1u << id_bits_) - 1);
  std::uint64_t i = hash & slot_mask_;
  for (std::uint32_t slot; (slot = slots_[i]) != 0; i = (i + 1) & slot_mask_) {
    if ((std::uint64_t{slot} >> id_bits_) != fingerprint) continue;
    const std::uint32_t k = (slot & id_mask) - 1;
    const std::size_t start = starts_[k];
    if (starts_[k + 1] - start - 1 == word.size() &&
        std::memcmp(text_.data() + start, word.data(), word.size()) == 0) {
      return static_cast<WordId>(k);
    }
  }

  const std::size_t id = size();
  if (id >= max_words_) return kNoWordId;
  char* at = text_.append(word.size() + 1);
  std::memcpy(at, word.data(), word.size());
  at[word.size()] = '\n';
  starts_.push_back(text_.size());
  slots_[i] = static_cast<std::uint32_t>(fingerprint << id_bits_ | (std::uint64_t{id} + 1));
  if (size() > grow_at_) rebuild_table(id_bits_ + 1);
  return static_cast<WordId>(id);
}

void Vocabulary::write_to(OutputFile& out) const {
  out.write_lines({text_.data(), text_.size()});
}

}  // namespace wordids
