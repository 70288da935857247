#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ids/id_text_cache.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_hash.h"

namespace wordids::python {

// Three encoders, each for what the others cannot do well: encode() adds a
// growing vocabulary's words as it meets them (one thread, short texts);
// encode_fresh() lets threads share a batch while the vocabulary grows, by
// provisional ids resolved in text order afterwards; encode_mapped() is the
// program's own conversion, with its batched lookups and caches, for texts
// of a mebibyte or more. All three give the ids of the program's u32 output.

// What a word missing from a frozen vocabulary becomes.
struct Unknown {
  enum class Action { kError, kDrop, kReplace } action = Action::kError;
  WordId replacement = 0;
};

// The ids of a text, as the wordids program writes them in u32: the same
// tokens, dropped words and line ends; and why it stopped, if it did.
struct Encoded {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> line_ends;  // ids before each ID line end
  enum class Stop { kNone, kUnknownWord, kFull } stop = Stop::kNone;
  std::string word;      // the word it stopped at
  std::uint64_t at = 0;  // where that word's token begins in the text
};

// The ids of short words met lately, for one thread's texts: a word found
// here needs no hash and no probe of the vocabulary's table, which for a
// large vocabulary is a miss of the processor's caches a word. Direct-
// mapped, 2^bits entries (2^16 for a thread of a batch, fewer for a short
// text, which then costs no large allocation).
class IdCache {
 public:
  IdCache(std::uint64_t seed, unsigned bits);
  // Entries for a text of `size` bytes: about one for every 8 bytes.
  static unsigned bits_for(std::size_t size) {
    unsigned bits = 6;
    while (bits < kMaxBits && (std::size_t{1} << bits) * 8 < size) ++bits;
    return bits;
  }
  static constexpr unsigned kMaxBits = 16;
  ~IdCache();
  IdCache(const IdCache&) = delete;
  IdCache& operator=(const IdCache&) = delete;

  // The id of `word` (16 bytes readable from its start), from the cache
  // or else from `look_up`, whose answer is kept unless kNoWordId.
  template <class LookUp>
  WordId id_of(std::string_view word, LookUp&& look_up) {
    if (word.size() > IdTextCache::kMaxWordSize) return look_up();
    const IdTextCache::Key key = IdTextCache::key_of(word);
    Entry& entry = entries_[hash_.short_word(key.low, key.high) >> (64 - bits_)];
    if (entry.key.low == key.low && entry.key.high == key.high) return entry.id;
    const WordId id = look_up();
    if (id != Vocabulary::kNoWordId) entry = {key, id};
    return id;
  }

 private:
  unsigned bits_;
  struct Entry {
    IdTextCache::Key key;
    WordId id;
  };
  WordHash hash_;
  Entry* entries_;
};

// Encodes `text` (`size` bytes followed by TokenReader::kPadding NUL
// bytes) with `vocabulary`, through `cache`: a growing one learns its new words, a frozen
// one (`frozen`) takes none, its missing words becoming what `unknown`
// says. With `lines`, every line feed ends an ID line; otherwise a line
// feed right after a word does. Only reads `vocabulary` when frozen, so
// that several threads may encode with it at once.
void encode(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
            const Unknown& unknown, IdCache& cache, Encoded& out);

// A thread's share of a batch for a growing vocabulary, which it only
// reads: a word the vocabulary lacks gets the provisional id kFresh + its
// index in `words`, the thread's new words in order of first appearance.
// Once every thread is done, the new words are added to the vocabulary
// thread by thread, in text order, and the provisional ids replaced: the
// ids are those of encoding the texts one after another.
struct FreshWords {
  static constexpr std::uint32_t kFresh = std::uint32_t{1} << 31;  // past every id
  std::vector<std::string> words;
  std::unordered_map<std::string, std::uint32_t> index;
  // Where each word was first met: the text (`text`, set by the caller
  // before each one) and the byte in it, for the message of a batch that
  // runs out of ids.
  std::size_t text = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> first_seen;
};
void encode_fresh(const char* text, std::size_t size, const Vocabulary& vocabulary, bool lines, IdCache& cache,
                  FreshWords& fresh, Encoded& out);

// Ids written by the program's own conversion (its caches and batched
// lookups: the speed of wordids -T 1) into memory files, and mapped: the
// arrays' memory, given to NumPy without a copy. For texts of a mebibyte
// or more, where making the files costs nothing beside them.
struct Mapped {
  void* data = nullptr;
  std::size_t bytes = 0;
  Mapped() = default;
  Mapped(Mapped&& other) noexcept : data(other.data), bytes(other.bytes) { other.data = nullptr; }
  Mapped& operator=(Mapped&&) = delete;
  ~Mapped();
};
struct MappedEncoded {
  Mapped ids;
  Mapped line_ends;
  Encoded::Stop stop = Encoded::Stop::kNone;
  std::string word;
  std::uint64_t at = 0;
  std::string error;  // a memory file that could not be made or mapped
};
// `text`: `size` bytes, no padding needed after them.
void encode_mapped(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
                   const Unknown& unknown, bool offsets, MappedEncoded& out);

// The text of `ids` (with `offsets`, the ids before each line end, or none:
// one line without a line feed), as wordids --decode writes it. False with
// `error` set for an id past the vocabulary or offsets that decrease or
// pass the end.
bool decode(const Vocabulary& vocabulary, const std::vector<std::uint64_t>& ids,
            const std::vector<std::uint64_t>* offsets, std::string& text, std::string& error);

}  // namespace wordids::python
