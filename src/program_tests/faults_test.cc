// Fault tests of the wordids binary: hostile input, signals, huge files. Each
// checks the exit status, the messages and what is left on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/naive_model.h"
#include "text/text_rules.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::naive_convert;
using testing::ProcessResult;
using testing::read_file;
using testing::run_wordids;
using testing::TempDir;
using testing::WordidsProcess;
using testing::write_file;
namespace fs = std::filesystem;

using testing::kThreadOptions;
using testing::with;

TEST(FaultTest, RandomInputsMatchTheNaiveModel) {
  // Text-like bytes rich in every separator, CR LF and NUL; every byte value
  // in runs that make long and short tokens; and a few bytes only.
  struct Alphabet {
    const char* name;
    std::string bytes;
    std::size_t max_size;
    int rounds;
  };
  std::string every_byte(256, '\0');
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<char>(i);
  const Alphabet alphabets[] = {
      {"text", std::string("abcA7  \t\n\n\r\0\v\x1A\xC3\xA9,", 17), 4000, 30},
      {"every byte", every_byte, 65536, 12},
      {"sixteen low bytes", every_byte.substr(0, 16), 65536, 6},
  };
  std::mt19937 random(314159);
  TempDir dir;
  for (const Alphabet& alphabet : alphabets) {
    for (int round = 0; round < alphabet.rounds; ++round) {
      std::string input(random() % alphabet.max_size, '\0');
      for (char& c : input) c = alphabet.bytes[random() % alphabet.bytes.size()];
      write_file(dir / "input", input);
      const testing::Conversion expected = naive_convert(input);
      for (const auto& threads : kThreadOptions) {
        const ProcessResult result = run_wordids(with(threads, {dir / "input", dir / "ids", dir / "vocab"}));
        ASSERT_EQ(result.exit_status, 0) << result.err;
        ASSERT_EQ(read_file(dir / "ids"), expected.ids) << alphabet.name << ", round " << round;
        ASSERT_EQ(read_file(dir / "vocab"), expected.vocabulary) << alphabet.name << ", round " << round;
        EXPECT_EQ(read_file(dir / "input"), input);
      }
    }
  }
}

TEST(FaultTest, TenMegabyteToken) {
  TempDir dir;
  const std::string word(10 << 20, 't');
  write_file(dir / "input", "a\n" + word + "\r\n" + word + " b " + word.substr(1));
  const ProcessResult result = run_wordids({dir / "input", dir / "ids", dir / "vocab"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(dir / "ids"), " 0\n 1\n 1 2 3");
  EXPECT_EQ(read_file(dir / "vocab"), "a\n" + word + "\nb\n" + word.substr(1) + "\n");
}

TEST(FaultTest, FullDeviceAsEitherOutputLeavesTheInputAlone) {
  TempDir dir;
  std::string input = "some words\nand more words\n";
  // Enough ids to fill more than one chunk and one output block.
  for (int i = 0; i < 200'000; ++i) {
    input += 'w';
    input += std::to_string(i % 5000);
    input += i % 7 == 0 ? '\n' : ' ';
  }
  write_file(dir / "input", input);
  const std::string full = "/dev/full";
  struct Case {
    std::string ids;
    std::string vocab;
    std::string message;
  };
  const Case cases[] = {
      {full, dir / "vocab", "wordids: error writing ID file '/dev/full': No space left on device\n"},
      {dir / "ids", full, "wordids: error writing vocabulary file '/dev/full': No space left on device\n"},
  };
  for (const Case& c : cases) {
    for (const auto& threads : kThreadOptions) {
      const ProcessResult result = run_wordids(with(threads, {dir / "input", c.ids, c.vocab}));
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, c.message);
      EXPECT_EQ(read_file(dir / "input"), input);
    }
  }
}

TEST(FaultTest, SigtermEndsARunPromptly) {
  // A run blocked on a FIFO that never ends, with part of its input read.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  WordidsProcess process({dir / "in", dir / "ids", dir / "vocab"});
  const int in = ::open((dir / "in").c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "the cat\nsat", 11), 11);
  // Both outputs exist once the input is open and checked.
  for (int wait = 0; wait < 1000 && !fs::exists(dir / "vocab"); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = process.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(in);
  EXPECT_EQ(result.signal, SIGTERM);
  // What the README promises: both outputs exist and are incomplete; the
  // vocabulary, written only at the end, is empty.
  EXPECT_TRUE(fs::exists(dir / "ids"));
  EXPECT_EQ(read_file(dir / "vocab"), "");
}

// A sparse file of `size` bytes: a word at each end and NUL bytes between.
std::string sparse_file(const TempDir& dir, off_t size) {
  const std::string path = dir / "sparse";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "first", 5, 0), 5);
  EXPECT_EQ(::pwrite(fd, " last\n", 6, size - 6), 6);
  ::close(fd);
  return path;
}

TEST(FaultTest, InputBeyondFourGigabytes) {
  // A sparse file: a word at each end and 4.5 GiB of NUL bytes, which
  // separate words, between them. Sizes and offsets must not wrap at 2^32.
  TempDir dir;
  const off_t size = (off_t{9} << 29) + 12;
  const std::string path = sparse_file(dir, size);
  ASSERT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(size));
  const ProcessResult result = run_wordids({path, dir / "ids", dir / "vocab"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "") << "a long run shows no progress when standard error is no terminal";
  EXPECT_EQ(read_file(dir / "ids"), " 0 1\n");
  EXPECT_EQ(read_file(dir / "vocab"), "first\nlast\n");
}

}  // namespace
}  // namespace wordids

namespace wordids {
namespace {

TEST(FaultTest, AReadErrorKeepsTheWholeWordsBeforeIt) {
  // The test build fails reads at a chosen byte, as a bad sector does. The
  // ID file and offsets must be those of the input up to the last separator
  // before that byte, on one thread and four (chunks of 128 KiB), from a
  // file and from a pipe: never the word the error cut, never a chunk lost
  // whole, whatever the byte's place against the blocks and chunks.
  std::string input;
  for (int i = 0; input.size() < 300'000; ++i) {
    input += 'w';
    input += std::to_string(i % 5000);
    input += i % 11 == 0 ? "\r\n" : i % 7 == 0 ? "\n" : " ";
  }
  input += std::string(200'000, 'L') + " tail\r\nend\n";
  while (input.size() < 600'000) input += "after words here\n";
  const std::size_t long_word = input.find('L');
  const std::size_t crlf = input.find("\r\n", 200'000);
  const std::size_t fail_at[] = {0,          1,        5,
                                 131'072,    131'073,  262'144 - 3,
                                 crlf + 1,  // between a CR and its LF
                                 long_word + 1, long_word + 100'000, long_word + 200'000,
                                 524'288 + 7};
  const testing::Launch failing{WORDIDS_FAILING_READS_BINARY};
  for (const std::size_t at : fail_at) {
    const std::size_t keep = whole_words_end(input.data(), at);
    for (const bool lines : {false, true}) {
      const testing::Conversion expected = naive_convert(input.substr(0, keep), {.lines = lines});
      for (const auto& threads : kThreadOptions) {
        for (const bool piped : {false, true}) {
          std::string trace = "at ";
          trace += std::to_string(at);
          trace += lines ? " --lines" : "";
          trace += threads.empty() ? "" : " -T 4";
          trace += piped ? " from a pipe" : "";
          SCOPED_TRACE(trace);
          TempDir dir;
          write_file(dir / "input", input);
          std::string script = "cat input | WORDIDS_TEST_FAIL_READS_AT=";
          script += std::to_string(at);
          script += " \"$W\" --offsets=offsets ";
          script += threads.empty() ? "" : "-T 4 ";
          script += lines ? "--lines " : "";
          script += piped ? "- ids vocab" : "input ids vocab";
          const ProcessResult result = testing::run_shell(script, dir.path(), failing);
          EXPECT_EQ(result.exit_status, 1);
          EXPECT_NE(result.err.find("error reading input file"), std::string::npos) << result.err;
          EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
          EXPECT_EQ(read_file(dir / "ids"), expected.ids);
          EXPECT_EQ(read_file(dir / "offsets"), expected.offsets);
          EXPECT_EQ(read_file(dir / "vocab"), "") << "a failed run writes no vocabulary";
        }
      }
    }
  }
}

}  // namespace
}  // namespace wordids
