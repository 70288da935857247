/*
 * Runs quote() over a table of paths and the exact shell text expected for each, from plain names
 * to control bytes and malformed UTF-8.
 */
#include "run/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace wordids {
namespace {

// One bad byte changes the form of the whole path: "it's" stays in one pair of quotes, but with a
// line feed after it the apostrophe too becomes a piece of its own, \'.
TEST(QuoteTest, PlainPathsKeepTheirFormAndOthersAreQuotedForAShell) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"corpus.txt", "'corpus.txt'"},
      {"dir/with space/file", "'dir/with space/file'"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80'"},
      {"", "''"},
      {"it's", "'it's'"},  // no control bytes: as before
      {"a\033[2Jb", "'a'$'\\033''[2Jb'"},
      {"\nx", "$'\\n''x'"},
      {"x\t\r", "'x'$'\\t\\r'"},
      {"bad\xFF", "'bad'$'\\377'"},
      {"it's\n", "'it'\\''s'$'\\n'"},
      {"\x7F", "$'\\177'"},
      {"overlong \xC0\xAF", "'overlong '$'\\300\\257'"},
      {"surrogate \xED\xA0\x80", "'surrogate '$'\\355\\240\\200'"},
      {"cut \xE2\x82", "'cut '$'\\342\\202'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.path), c.quoted) << c.path;
}

}  // namespace
}  // namespace wordids
