#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wordids::testing {

// What wordids should write for an input, computed the slow, obvious way.
struct Conversion {
  std::string ids;
  std::string vocabulary;
  std::string counts;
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

// What the options change.
struct ModelOptions {
  bool lines = false;   // every line feed ends an ID line
  bool counts = false;  // the counts file is made
};

// With counts, Conversion::counts holds the counts file.
Conversion naive_convert(std::string_view input, const ModelOptions& options = {});

}  // namespace wordids::testing
