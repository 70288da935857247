#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vocabulary/vocabulary.h"

namespace wordids::python {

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

// Encodes `text` (`size` bytes followed by TokenReader::kPadding NUL
// bytes) with `vocabulary`: a growing one learns its new words, a frozen
// one (`frozen`) takes none, its missing words becoming what `unknown`
// says. With `lines`, every line feed ends an ID line; otherwise a line
// feed right after a word does. Only reads `vocabulary` when frozen, so
// that several threads may encode with it at once.
void encode(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
            const Unknown& unknown, Encoded& out);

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
