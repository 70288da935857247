#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wordids::testing {

// What wordids should write for an input, computed the slow, obvious way.
struct Conversion {
  std::string ids;
  std::string vocabulary;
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

Conversion naive_convert(std::string_view input);

}  // namespace wordids::testing
