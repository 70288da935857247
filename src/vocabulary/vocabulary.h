#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vocabulary/growable_array.h"
#include "vocabulary/word_hash.h"

namespace wordids {

class OutputFile;

// The position of a word in the vocabulary, counted from 0.
using WordId = std::int32_t;

// The distinct words of a run in order of first appearance; a word's position
// is its WordId.
//
// Memory is what limits the vocabularies this can hold, so the layout keeps
// little beyond the words themselves:
// - the words, back to back, each followed by a line feed: byte for byte the
//   vocabulary file, so writing it out is one copy;
// - a mark every 16 words, 8 bytes: where the word begins and, in a byte
//   each, how far past it the 4th, 8th and 12th words after it begin; a
//   word in between is found by skipping at most three line feeds from the
//   nearest of these;
// - an open-addressing hash table of 32-bit slots, each holding an id and as
//   many bits of the word's hash as the table size leaves, so that a probe
//   reads a stored word only when those bits match. The table may have any
//   size, so it grows in small steps once it is large and stays well filled.
// The identifiers are those of first appearance, whatever the hashing. The
// hash is keyed by a seed, so that crafted words cannot crowd one part of the
// table: a word's home slot comes from the high 32 bits of its hash and the
// fingerprint from the low ones.
class Vocabulary {
 public:
  // Every WordId is non-negative, so the ids 0 to 2^31 - 2 can be handed out.
  static constexpr std::size_t kMaxWords = 2'147'483'647;
  // What id_of() returns for a new word once the vocabulary is full.
  static constexpr WordId kNoWordId = -1;

  // `max_words` lowers the limit on distinct words, for tests; `seed` keys
  // the hash.
  explicit Vocabulary(std::size_t max_words = kMaxWords, std::uint64_t seed = WordHash::random_seed());

  // The id of `word`, which is appended when it is new. `word` must be
  // non-empty and hold no line feed. kNoWordId when the word is new and the
  // vocabulary holds max_words words already.
  WordId id_of(std::string_view word) { return id_of(word, hash(word)); }
  // The same, with the word's hash() taken beforehand.
  WordId id_of(std::string_view word, std::uint64_t word_hash);
  // The id of `word` if it is in the vocabulary, or kNoWordId; changes
  // nothing, so that several threads may look words up at once while no
  // thread adds any.
  WordId find(std::string_view word, std::uint64_t word_hash) const;

  std::uint64_t hash(std::string_view word) const { return hash_(word); }
  std::uint64_t seed() const { return hash_.seed(); }
  const WordHash& word_hash() const { return hash_; }
  // The slot where the search for a word of hash `word_hash` begins.
  std::uint64_t home_of(std::uint64_t word_hash) const { return ((word_hash >> 32) * capacity_) >> 32; }
  std::size_t capacity() const { return capacity_; }
  // A lookup waits for memory three times in a row: for the table slot, for
  // the mark of the word it names and for the stored word. These start
  // loading each in turn for a word of hash `word_hash`, so that a lookup
  // issued a while after all three waits for nothing. Each needs what the
  // one before loaded.
  void prefetch_slot(std::uint64_t word_hash) const {
    __builtin_prefetch(slots_.data() + home_of(word_hash));
  }
  void prefetch_mark(std::uint64_t word_hash) const;
  void prefetch_word(std::uint64_t word_hash) const;

  // Makes the table ready for about `words` words, so that it need not grow
  // before then, and with `text_bytes`, room for that many bytes of words
  // and their line feeds. Only before the first word.
  void reserve(std::size_t words, std::size_t text_bytes = 0);

  // Empties it, keeping its memory, for the next words of the same kind.
  void clear();

  // Writes every word followed by a line end, in id order.
  void write_to(OutputFile& out) const;

  // The words, each followed by a line feed, in id order.
  std::string_view text() const { return {text_.data(), text_.size()}; }

  // Calls f(word) for every word, in id order.
  template <class F>
  void for_each_word(F f) const {
    const char* p = text_.data();
    const char* const end = p + text_.size();
    while (p < end) {
      const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      f(std::string_view(p, static_cast<std::size_t>(stop - p)));
      p = stop + 1;
    }
  }

  std::size_t size() const { return size_; }

  // The most words it takes: id_of() gives kNoWordId for a new word once
  // it holds this many. Its size freezes it.
  std::size_t max_words() const { return max_words_; }
  void set_max_words(std::size_t max_words) { max_words_ = max_words; }

  // The word whose id is `id`.
  std::string_view word(WordId id) const;

  // Bytes held beyond the words themselves: the table and the marks.
  std::size_t index_bytes() const;

 private:
  static constexpr unsigned kMarkShift = 4;     // a mark every 16 words
  static constexpr unsigned kQuarterShift = 2;  // and a short one every 4
  static constexpr std::size_t kTextSlack = 16;

  // The stored point nearest before word `id`: a mark, or a quarter past
  // one. `skip` gets how many words lie between it and word `id`.
  const char* nearest_point(std::uint32_t id, std::uint32_t& skip) const;
  // Where word `id` begins in text_.
  std::size_t start_of(std::uint32_t id) const;
  // The id of the first word in the probe sequence of `word_hash` whose
  // fingerprint matches, or kNoWordId.
  WordId candidate(std::uint64_t word_hash) const;
  bool stored_word_equals(std::uint32_t id, std::string_view word) const;
  void resize_table(std::size_t capacity);
  std::uint32_t fingerprint_of(std::uint64_t hash) const {
    return static_cast<std::uint32_t>(hash) & ~id_mask_;
  }

  WordHash hash_;
  std::size_t max_words_;
  std::size_t size_ = 0;
  GrowableArray<char> text_;  // the words, each ended by '\n', then kTextSlack bytes
  // Mark k: bits 0 to 39 are where word 16k begins in text_ (words of a
  // terabyte and more would not fit memory anyway); byte 4 + q, for q of
  // 1 to 3, is how far past that word 16k + 4q begins, or 0 when that is
  // over 255 bytes. One array, so that a lookup waits for one load here.
  GrowableArray<std::uint64_t> marks_;
  static constexpr std::uint64_t kMarkOffsetMask = (std::uint64_t{1} << 40) - 1;
  // How far past mark `mark` the words of quarter `quarter` begin, 0 if unknown.
  static std::size_t quarter_offset(std::uint64_t mark, std::uint32_t quarter) {
    return quarter == 0 ? 0 : static_cast<std::size_t>((mark >> (32 + 8 * quarter)) & 0xFF);
  }
  GrowableArray<std::uint32_t> slots_;  // 0 or (fingerprint bits) | (id + 1)
  std::uint64_t capacity_ = 0;          // slots in the table
  std::uint32_t id_mask_ = 0;           // the slot bits that hold id + 1
  std::size_t grow_at_ = 0;             // the size at which the table grows
};

}  // namespace wordids
