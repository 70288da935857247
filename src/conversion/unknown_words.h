#pragma once

#include <cstdint>
#include <string_view>

#include "text/stop_reason.h"
#include "vocabulary/vocabulary.h"

namespace wordids {

// What becomes of a word the vocabulary will not take: a new word once
// the vocabulary holds as many words as ids can number, or, with a frozen
// vocabulary, every word missing from it. Every path of the conversion
// asks here, so that they all refuse the same token the same way.
struct UnknownWords {
  enum class Action : std::uint8_t {
    kStop,     // the run stops before the word's token, for `reason`
    kDrop,     // the token gets no id, as a word that begins with a digit
    kReplace,  // the token gets `replacement`
  };
  Action action = Action::kStop;
  StopReason::Kind reason = StopReason::Kind::kVocabularyFull;
  WordId replacement = 0;

  // What resolve() gives a dropped token.
  static constexpr WordId kDropped = -2;

  // The id of a refused word whose token begins at `offset` of the input:
  // the replacement, kDropped, or Vocabulary::kNoWordId once `stop` was
  // told why.
  WordId resolve(std::string_view word, std::uint64_t offset, StopReason& stop) const {
    switch (action) {
      case Action::kDrop:
        return kDropped;
      case Action::kReplace:
        return replacement;
      case Action::kStop:
        break;
    }
    stop.refuse(reason, word, offset);
    return Vocabulary::kNoWordId;
  }
};

// What a conversion did, for --verbose.
struct ConversionStats {
  std::uint64_t tokens = 0;   // kept tokens read
  std::uint64_t unknown = 0;  // of them, words the vocabulary would not take
};

}  // namespace wordids
