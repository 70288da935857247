#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vocabulary/word_hash.h"

namespace wordids {

// The words of one chunk whose WordIds its converting thread could not find
// in the KnownWordCache, new words mostly: the chunk's uncached words,
// numbered in order of first appearance within it. Their tokens leave gaps
// in the chunk's ID text until the serial merge has given them WordIds.
//
// Words are views into the chunk's bytes, which must outlive them until
// clear(). One object serves a thread for all its chunks, so that its
// memory is reused.
class UncachedWords {
 public:
  // An unknown word: a view into the chunk's bytes, the Vocabulary's hash,
  // and its tokens in the chunk so far.
  struct Word {
    const char* data;
    std::size_t size;
    std::uint64_t hash;
    std::uint32_t tokens = 1;
    std::string_view view() const { return {data, size}; }
  };

  explicit UncachedWords(const WordHash& hash);

  // Forgets the words, while the chunk's bytes they point into are there.
  void clear();

  // The number of `word`, appended when new, and one more token of it.
  // Reads 16 bytes from word.data(), which must all be readable.
  std::uint32_t number_of(std::string_view word);

  // The words, in order of first appearance, with their hashes.
  const std::vector<Word>& words() const { return words_; }

 private:
  struct Slot {
    std::uint64_t hash;             // the table's
    std::uint32_t number_plus_one;  // 0: empty
  };
  // A short word's table hash comes from its bytes, cheaply; a long word's
  // is the Vocabulary's.
  std::uint64_t table_hash(std::string_view word) const;
  void grow();

  const WordHash& hash_;
  std::vector<Word> words_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> used_;
};

}  // namespace wordids
