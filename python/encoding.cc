#include "encoding.h"

#include <string_view>

#include "conversion/stop_reason.h"
#include "text/text_rules.h"
#include "text/token_reader.h"

namespace wordids::python {

void encode(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
            const Unknown& unknown, Encoded& out) {
  out.ids.clear();
  out.line_ends.clear();
  out.stop = Encoded::Stop::kNone;
  StopReason stop;
  TokenReader reader({.data = text, .size = size, .range = true}, stop);
  struct Sink {
    Vocabulary& vocabulary;
    bool frozen;
    const Unknown& unknown;
    Encoded& out;
    const TokenReader& reader;
    bool token(std::string_view token) {
      if (is_dropped(token)) return true;
      const std::uint64_t hash = vocabulary.hash(token);
      WordId id = frozen ? vocabulary.find(token, hash) : vocabulary.id_of(token, hash);
      if (id == Vocabulary::kNoWordId) {
        if (!frozen || unknown.action == Unknown::Action::kError) {
          out.stop = frozen ? Encoded::Stop::kUnknownWord : Encoded::Stop::kFull;
          out.word = token;
          out.at = reader.offset_of(token.data());
          return false;
        }
        if (unknown.action == Unknown::Action::kDrop) return true;
        id = unknown.replacement;
      }
      out.ids.push_back(static_cast<std::uint32_t>(id));
      return true;
    }
    bool line_end() {
      out.line_ends.push_back(out.ids.size());
      return true;
    }
  } sink{vocabulary, frozen, unknown, out, reader};
  if (lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
}

bool decode(const Vocabulary& vocabulary, const std::vector<std::uint64_t>& ids,
            const std::vector<std::uint64_t>* offsets, std::string& text, std::string& error) {
  text.clear();
  std::size_t next = 0;  // the next line end
  std::uint64_t before = 0;
  if (offsets != nullptr) {
    for (std::size_t k = 0; k < offsets->size(); ++k) {
      if ((*offsets)[k] < before || (*offsets)[k] > ids.size()) {
        error = "offset " + std::to_string(k) + " (" + std::to_string((*offsets)[k]) +
                ((*offsets)[k] < before ? ") is below the one before it" : ") passes the end of the ids");
        return false;
      }
      before = (*offsets)[k];
    }
  }
  bool line_begun = false;
  for (std::size_t i = 0; i <= ids.size(); ++i) {
    while (offsets != nullptr && next < offsets->size() && (*offsets)[next] == i) {
      text += '\n';
      line_begun = false;
      ++next;
    }
    if (i == ids.size()) break;
    if (ids[i] >= vocabulary.size()) {
      error = "id " + std::to_string(ids[i]) + " at position " + std::to_string(i) + " is not below the vocabulary's " +
              std::to_string(vocabulary.size()) + " words";
      return false;
    }
    if (line_begun) text += ' ';
    text += vocabulary.word(static_cast<WordId>(ids[i]));
    line_begun = true;
  }
  return true;
}

}  // namespace wordids::python
