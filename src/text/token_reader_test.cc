/*
 * Holds TokenReader to hand-written steps and to a naive model, on small, random and very long
 * inputs. Each input is read in two ways, by single calls and by for_each_token, and the steps of
 * the first are flattened into events so that both compare with one expectation. The block size is
 * varied throughout, because the result must not depend on where a read happens to end. Further
 * tests cover the end of input, pipes, failed reads and the token count of the text rules.
 */
#include "text/token_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/memory_file.h"
#include "testing/naive_model.h"

namespace wordids {
namespace {

using testing::memory_file;
using testing::naive_reader_steps;
using testing::ReaderStep;

// With size 1 every pair of bytes straddles two reads and the buffer has to grow: "the" takes it
// from 1 to 2 to 4 bytes. Size 64 equals the reader's window, and the default takes each small
// input in one read.
constexpr std::size_t kBlockSizes[] = {1, 2, 3, 7, 64, TokenReader::kDefaultBlockSize};

// Drives the reader a step at a time: the look for a line feed, then a token.
std::vector<ReaderStep> steps_of(TokenReader& reader) {
  std::vector<ReaderStep> steps;
  // The look must come before the token, since next_token() skips the separators that the look is
  // about. The end may be set by either call, so the last step can lack a token: "cat \t" gives
  // "cat", then a step with nothing.
  while (!reader.at_end()) {
    ReaderStep step{reader.line_feed_ahead(), false, ""};
    if (const auto token = reader.next_token()) {
      step.has_token = true;
      // Copied, because the view is valid only until the next call on the reader.
      step.token = std::string(*token);
    }
    steps.push_back(step);
  }
  return steps;
}

std::vector<ReaderStep> read_steps(const std::string& input, std::size_t block_size) {
  const int fd = memory_file(input);
  StopReason stop;
  TokenReader reader(fd, stop, block_size);
  std::vector<ReaderStep> steps = steps_of(reader);
  EXPECT_FALSE(stop.stopped());
  ::close(fd);
  return steps;
}

// The same steps as events: "\n" for a line end, the token otherwise.
std::vector<std::string> events_of(const std::vector<ReaderStep>& steps) {
  std::vector<std::string> events;
  for (const ReaderStep& step : steps) {
    // The line feed goes first: a step's flag describes what stands before its token, directly
    // after the previous one.
    if (step.line_feed_ahead) events.emplace_back("\n");
    if (step.has_token) events.push_back(step.token);
  }
  return events;
}

// The events for_each_token hands out, stopping after `limit` of them.
std::vector<std::string> for_each_events(const std::string& input, std::size_t block_size,
                                         std::size_t limit = SIZE_MAX) {
  struct Sink {
    std::vector<std::string> events;
    std::size_t limit;
    bool token(std::string_view token) {
      events.emplace_back(token);
      // False as soon as the limit is reached, so a reader that obeys delivers exactly `limit`
      // events, and one that goes on delivers too many.
      return events.size() < limit;
    }
    bool line_end() {
      events.emplace_back("\n");
      return events.size() < limit;
    }
  } sink{{}, limit};
  const int fd = memory_file(input);
  StopReason stop;
  TokenReader reader(fd, stop, block_size);
  reader.for_each_token(sink);
  EXPECT_FALSE(stop.stopped());
  ::close(fd);
  return sink.events;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (const char byte : bytes) {
    // Where char is signed, 0xFF would be negative and the shift below would give a negative
    // index.
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x21 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The flag belongs to the line feed before this token: "a\nb" is token("a"), then token("b",
// true).
ReaderStep token(const char* text, bool line_feed_ahead = false) { return {line_feed_ahead, true, text}; }
ReaderStep no_token(bool line_feed_ahead = false) { return {line_feed_ahead, false, ""}; }

struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<ReaderStep> steps;
};

// Hand-checked cases, which also pin down the naive model.
const std::vector<ReaderCase> kReaderCases = {
    {"empty input", "", {no_token()}},
    {"token at the very end", "the cat", {token("the"), token("cat")}},
    {"input ending in whitespace", "cat \t", {token("cat"), no_token()}},
    {"line feed after a token", "a\nb\n", {token("a"), token("b", true), no_token(true)}},
    {"line feed as the first byte", "\na", {token("a", true)}},
    {"space before the first line feed", " \na", {token("a")}},
    {"space hides the line feed", "a b \nc\n", {token("a"), token("b"), token("c"), no_token(true)}},
    {"tab, vertical tab, form feed and carriage return separate",
     "a\tb\vc\fd\re",
     {token("a"), token("b"), token("c"), token("d"), token("e")}},
    {"bytes 0x80 to 0xFF are token bytes",
     "\xC3\xA9t\xC3\xA9 \xA0\xFF",
     {token("\xC3\xA9t\xC3\xA9"), token("\xA0\xFF")}},
    {"punctuation stays", "end. end", {token("end."), token("end")}},
    {"carriage return and line feed read as a line feed", "a\r\nb", {token("a"), token("b", true)}},
    {"CR LF as the first bytes", "\r\na", {token("a", true)}},
    {"lone carriage return stays whitespace", "a\rb\r", {token("a"), token("b"), no_token()}},
    {"CR CR LF is a carriage return, then a line feed", "a\r\r\nb", {token("a"), token("b")}},
    {"0x1A is a token byte",
     std::string("a\x1A"
                 "b"),
     {token("a\x1A"
            "b")}},
    {"NUL separates and is no line feed", std::string("a\0\nb\0", 5), {token("a"), token("b"), no_token()}},
    {"NUL bytes only", std::string(3, '\0'), {no_token()}},
};

TEST(TokenReaderTest, HandCheckedCasesInEveryBlockSize) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.name);
    // The model is held to the same steps, as it is the only reference the random tests have.
    EXPECT_EQ(naive_reader_steps(c.input), c.steps);
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE("block size " + std::to_string(block));
      EXPECT_EQ(read_steps(c.input, block), c.steps);
      EXPECT_EQ(for_each_events(c.input, block), events_of(c.steps));
    }
  }
}

TEST(TokenReaderTest, MatchesNaiveSplitterOnRandomInputs) {
  // Separators, CR and LF in every order, and bytes that look special but are not.
  static constexpr char kAlphabet[] = {'a',  'b',  'X',  '1',    ' ',    '\t',   '\n', '\r',
                                       '\0', '\v', '\f', '\x1A', '\xA0', '\xFF', '.'};
  // A fixed seed makes each run draw the same inputs, so a failure can be repeated.
  std::mt19937 random(20261214);
  for (int round = 0; round < 600; ++round) {
    std::string input(random() % 120, ' ');
    for (char& c : input) c = kAlphabet[random() % sizeof kAlphabet];
    const std::vector<ReaderStep> expected = naive_reader_steps(input);
    for (std::size_t block : kBlockSizes) {
      const std::vector<ReaderStep> got = read_steps(input, block);
      // The first mismatch ends the test, so one fault does not print hundreds of inputs.
      if (got != expected || for_each_events(input, block) != events_of(expected)) {
        ADD_FAILURE() << "input \"" << printable(input) << "\", block size " << block;
        return;
      }
    }
  }
}

TEST(TokenReaderTest, ForEachTokenMatchesNaiveSplitterAcrossWindows) {
  // Tokens of 0 to 150 bytes, so that they end anywhere in a 64-byte window,
  // run past it, or are longer than it, between runs of separators.
  static constexpr char kSeparators[] = {' ', '\t', '\n', '\r', '\0', '\v', '\f'};
  // A digit is an ordinary token byte here: the reader hands out "7a" like any other word, and
  // dropping it is left to its users.
  static constexpr char kTokenBytes[] = {'a', 'b', '7', '\x1A', '\xA0', '\xFF', '.'};
  std::mt19937 random(1412);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const std::size_t pieces = random() % 60;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      // One token in four may have up to 150 bytes, the others up to 11; a size of 0 joins two
      // runs of separators.
      const std::size_t token_size = random() % 4 == 0 ? random() % 151 : random() % 12;
      for (std::size_t i = 0; i < token_size; ++i) input += kTokenBytes[random() % sizeof kTokenBytes];
      const std::size_t separators = 1 + random() % 3;
      for (std::size_t i = 0; i < separators; ++i) input += kSeparators[random() % sizeof kSeparators];
    }
    // Often this removes the only separator after the last token, so that the input ends inside a
    // word.
    if (random() % 2 == 0 && !input.empty()) input.pop_back();
    const std::vector<std::string> expected = events_of(naive_reader_steps(input));
    // for_each_token loads a window itself only with 66 bytes of data ahead: the window and two
    // more for the CR LF test. A 64-byte buffer that has not grown never has them, while one of
    // 100 does, so the sizes take different paths.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100},
                              TokenReader::kDefaultBlockSize}) {
      if (for_each_events(input, block) != expected) {
        ADD_FAILURE() << "input \"" << printable(input) << "\", block size " << block;
        return;
      }
    }
  }
}

TEST(TokenReaderTest, ForEachTokenStopsWhenTheSinkSays) {
  const std::string input = "a b\nc d\n";
  const std::vector<std::string> all = {"a", "b", "\n", "c", "d", "\n"};
  // Every limit stops at another return of for_each_token. "a" and "d" come from its long step,
  // "d" because its end lies too near the end of the data; "b" and "c" come from the inner loop.
  // Limits 3 and 6 stop on a line end, one in each path.
  for (std::size_t limit = 1; limit <= all.size(); ++limit) {
    EXPECT_EQ(for_each_events(input, TokenReader::kDefaultBlockSize, limit),
              std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)));
  }
}

TEST(TokenReaderTest, LongTokensAreWhole) {
  // The longest, 3 MiB, takes a buffer of 4096 bytes through ten doublings, to 4 MiB, and each
  // must carry over the part already read.
  for (std::size_t length : {std::size_t{99'999}, std::size_t{100'000}, std::size_t{3} << 20}) {
    const std::string word(length, 'w');
    for (std::size_t block : {std::size_t{4096}, TokenReader::kDefaultBlockSize}) {
      const std::vector<ReaderStep> steps = read_steps("a " + word + "\nb", block);
      // Fatal on failure, because the lines below index the steps.
      ASSERT_EQ(steps.size(), 3u);
      EXPECT_EQ(steps[1].token.size(), length);
      EXPECT_EQ(steps[1].token, word);
      EXPECT_TRUE(steps[2].line_feed_ahead);
      EXPECT_EQ(steps[2].token, "b");
    }
  }
}

TEST(TokenReaderTest, EndIsSetByTheLookAndByTheLastToken) {
  {
    const int fd = memory_file("");
    StopReason stop;
    TokenReader reader(fd, stop, 7);
    EXPECT_FALSE(reader.at_end());
    EXPECT_FALSE(reader.line_feed_ahead());
    EXPECT_TRUE(reader.at_end());
    EXPECT_FALSE(reader.next_token());
    ::close(fd);
  }
  {
    const int fd = memory_file("last");
    StopReason stop;
    TokenReader reader(fd, stop, 2);
    // The reader must try to read past "last" to learn that the word is complete, so the same call
    // that returns it also sets the end.
    EXPECT_EQ(reader.next_token(), "last");
    EXPECT_TRUE(reader.at_end());
    ::close(fd);
  }
  {
    const int fd = memory_file("last\n");
    StopReason stop;
    TokenReader reader(fd, stop, 2);
    EXPECT_EQ(reader.next_token(), "last");
    // Here the line feed ends the word, so nothing has yet shown that the input is over.
    EXPECT_FALSE(reader.at_end());
    // The look does not consume the line feed; the next call skips it and meets the end.
    EXPECT_TRUE(reader.line_feed_ahead());
    EXPECT_FALSE(reader.next_token());
    EXPECT_TRUE(reader.at_end());
    ::close(fd);
  }
}

TEST(TokenReaderTest, HandsOutWhatAPipeDeliveredWithoutWaitingForMore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "the cat\n", 8), 8);
  StopReason stop;
  TokenReader reader(fds[0], stop);
  // Each call would block for good if the reader waited to fill its buffer.
  EXPECT_EQ(reader.next_token(), "the");
  EXPECT_FALSE(reader.line_feed_ahead());
  EXPECT_EQ(reader.next_token(), "cat");
  // The line feed is the last byte delivered, yet it decides the answer alone. A carriage return
  // here would need another read, to see whether a line feed follows.
  EXPECT_TRUE(reader.line_feed_ahead());

  // Closing the write end is what completes "sat": while the pipe stays open, more bytes of the
  // word could come and next_token() would wait for them.
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], "sat", 3), 3);
    ::close(fds[1]);
  });
  EXPECT_EQ(reader.next_token(), "sat");
  EXPECT_TRUE(reader.at_end());
  writer.join();
  ::close(fds[0]);
}

TEST(TokenReaderTest, AFailedReadEndsTheInputAndIsKept) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a real
  // error on the first read.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  StopReason stop;
  TokenReader reader(fd, stop);
  EXPECT_FALSE(reader.line_feed_ahead());
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.next_token());
  EXPECT_EQ(stop.state().kind, StopReason::Kind::kReadError);
  EXPECT_EQ(stop.state().error, EISDIR);
  ::close(fd);
}

}  // namespace
}  // namespace wordids

namespace wordids {
namespace {

// Only a word's first byte decides: "7ab" counts for nothing, "ab7" for one.
TEST(TextRulesTest, KeptTokensAreTheIdsOfTheNaiveModel) {
  // Every prefix that ends where the text may be cut (after a separator)
  // holds as many kept tokens as the model writes ids for it.
  std::mt19937 random(11);
  const char alphabet[] = {'a', 'b', '7', ' ', '\n', '\t', '\r', '\0', '\xc3', 'Z'};
  for (int round = 0; round < 50; ++round) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += alphabet[random() % sizeof alphabet];
    // Ends the text with a separator, so that the whole of it is among the prefixes checked.
    text += ' ';
    for (std::size_t end = 0; end <= text.size(); ++end) {
      // The empty prefix is checked too. Cuts between CR and LF stay in, as the count does not
      // depend on line ends.
      if (end > 0 && !is_separator(text[end - 1])) continue;
      const std::string prefix = text.substr(0, end);
      const testing::Conversion model = testing::naive_convert(prefix, {.format = testing::ModelFormat::kU32});
      // The model writes u32 ids, four bytes each, so 12 bytes stand for 3 tokens.
      ASSERT_EQ(kept_tokens_in(prefix.data(), prefix.size()), model.ids.size() / 4) << ::testing::PrintToString(prefix);
    }
  }
}

}  // namespace
}  // namespace wordids
