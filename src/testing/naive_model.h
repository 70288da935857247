#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wordids::testing {

// What wordids should write for an input, computed the slow, obvious way.
struct Conversion {
  std::string ids;
  std::string vocabulary;
  std::string counts;
  std::string offsets;
  // Why the run stopped early, if it did: the word it stopped at, and
  // where that word's token begins in the input.
  enum class Stop { kNone, kUnknownWord, kNoMoreIds, kKeptPastU16 } stop = Stop::kNone;
  // With document counts: line n, the ID lines word n occurs in.
  std::string document_counts;
  std::string refused_word;
  std::uint64_t refused_at = 0;
};

// One iteration of the conversion loop as the reader sees it: whether a line
// feed lay ahead, and the token read, if any.
struct ReaderStep {
  bool line_feed_ahead;
  bool has_token;
  std::string token;
  friend bool operator==(const ReaderStep&, const ReaderStep&) = default;
};

// The steps a token reader must produce for `input`, up to the end.
std::vector<ReaderStep> naive_reader_steps(std::string_view input);

// How the model writes its ids.
enum class ModelFormat { kText, kU16, kU32, kNpy };

// What the options change.
struct ModelOptions {
  bool lines = false;   // every line feed ends an ID line
  bool counts = false;  // the counts file is made
  // The vocabulary to start from, one word a line, if any.
  std::optional<std::vector<std::string>> initial = std::nullopt;
  bool frozen = false;
  // With frozen: a word missing from the vocabulary stops the run, is
  // dropped, or gets `unknown_id`.
  enum class Unknown { kError, kDrop, kReplace } unknown = Unknown::kError;
  std::uint32_t unknown_id = 0;
  ModelFormat format = ModelFormat::kText;
  // The most distinct words there may be (u16 ids: 65536).
  std::size_t max_words = 2'147'483'647;
  // A vocabulary by count (then `unknown` says what a pruned word becomes:
  // kDrop or kReplace): new words seen fewer than min_count times, or past
  // the kept_words most frequent with the starting ones, are pruned; new
  // words numbered by count; document counts.
  std::uint64_t min_count = 0;
  std::optional<std::size_t> kept_words = std::nullopt;
  bool order_by_count = false;
  bool document_counts = false;
  bool by_count() const { return min_count > 1 || kept_words || order_by_count || document_counts; }
};

// With counts, Conversion::counts holds the counts file; the offsets file,
// 8 bytes little-endian for each ID line end (a .npy with kNpy), is always
// worked out.
Conversion naive_convert(std::string_view input, const ModelOptions& options = {});

// The text that decoding the ID file `ids` of `format` with `vocabulary`
// (its words) and, for binary ids, `offsets` gives.
std::string naive_decode(std::string_view ids, ModelFormat format, const std::vector<std::string>& vocabulary,
                         std::optional<std::string_view> offsets);

// The lines of a vocabulary file, as words.
std::vector<std::string> lines_of(std::string_view vocabulary);

}  // namespace wordids::testing
