#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vocabulary/vocabulary.h"

namespace wordids {

// Reading a vocabulary file back: the format the run writes, line n
// holding the word whose id is n, so that a later run numbers the same
// words the same way (--vocabulary-in, --decode).
//
// Every line ends in a line feed, but the last may lack it; a carriage
// return right before a line feed belongs to the line end. A line must
// hold a word: no empty line, no separator byte (space, tab, vertical tab,
// form feed, NUL, a carriage return elsewhere), and no word twice. Lines
// that begin with a digit are words too and keep their ids, although no
// token can ever match them.
struct VocabularyFileError {
  enum class Kind : std::uint8_t {
    kNone,
    kReadError,   // error: the errno
    kEmptyLine,   // at `line`
    kSeparatorByte,  // at `line`
    kDuplicate,   // the word of `line` is that of `first_line` too
    kTooManyWords,
  };
  Kind kind = Kind::kNone;
  int error = 0;
  std::uint64_t line = 0;  // counted from 1, as editors do
  std::uint64_t first_line = 0;

  explicit operator bool() const { return kind != Kind::kNone; }
  // What is wrong, for a message about the file: "line 3 is empty".
  std::string describe() const;
};

// For processes that each hold a share of a vocabulary: which words go into
// this one's, by the Vocabulary's hash of the word, and what is learnt of
// the whole file on the way.
struct VocabularyShare {
  std::function<bool(std::uint64_t word_hash)> keep;
  std::vector<std::uint32_t> ids;  // the id of each word kept, in order
  std::uint64_t words = 0;         // the words of the whole file
  std::uint64_t bytes = 0;         // and their bytes, each with a line feed
};

// Reads the vocabulary file on `fd`, from where it stands to its end, into
// `vocabulary`, which must be empty, the words in order; with `share`, only
// the words it keeps. With `regular_size`, the size of a regular file, its
// lines are counted first so that the table is made once at its final size.
VocabularyFileError load_vocabulary(int fd, Vocabulary& vocabulary, std::uint64_t regular_size = 0,
                                    VocabularyShare* share = nullptr);

}  // namespace wordids
