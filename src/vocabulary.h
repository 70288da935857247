#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "growable_array.h"

namespace wordids {

class OutputFile;

// The position of a word in the vocabulary, counted from 0.
using WordId = std::int32_t;

// The distinct words of a run in order of first appearance; a word's position
// is its WordId.
//
// Words are stored back to back, each followed by a line feed, so the store
// is byte for byte the vocabulary file and writing it out is one copy. Lookup
// goes through an open-addressing hash table of 32-bit slots; the identifiers
// are exactly those of first appearance, whatever the hashing.
class Vocabulary {
 public:
  // Every WordId is non-negative, so the ids 0 to 2^31 - 2 can be handed out.
  static constexpr std::size_t kMaxWords = 2'147'483'647;
  // What id_of() returns for a new word once the vocabulary is full.
  static constexpr WordId kNoWordId = -1;

  // `max_words` lowers the limit on distinct words, for tests.
  explicit Vocabulary(std::size_t max_words = kMaxWords);

  // The id of `word`, which is appended when it is new. `word` must be
  // non-empty and hold no line feed. kNoWordId when the word is new and the
  // vocabulary holds max_words words already.
  WordId id_of(std::string_view word);

  // Writes every word followed by a line end, in id order.
  void write_to(OutputFile& out) const;

  std::size_t size() const { return starts_.size() - 1; }

  // The word whose id is `id`.
  std::string_view word(WordId id) const;

 private:
  void rebuild_table(std::size_t capacity_log2);
  void insert_slot(std::uint64_t hash, std::uint32_t id);

  std::size_t max_words_;
  GrowableArray<char> text_;             // the words, each ended by '\n'
  GrowableArray<std::uint64_t> starts_;  // where word k begins; one extra at the end
  GrowableArray<std::uint32_t> slots_;   // 0, or fingerprint << id_bits_ | (id + 1)
  std::uint64_t slot_mask_ = 0;
  unsigned id_bits_ = 0;
  std::size_t grow_at_ = 0;
};

}  // namespace wordids
