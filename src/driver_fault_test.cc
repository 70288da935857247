// Fault tests of the wordids binary: hostile input, signals, huge files. Each
// checks the exit status, the messages and what is left on disk.

#include <fcntl.h>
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

#include <gtest/gtest.h>

#include "testing/naive_model.h"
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

TEST(FaultTest, RandomBinaryInputMatchesTheNaiveModel) {
  // Every byte value, in runs that make long and short tokens.
  std::mt19937 random(314159);
  TempDir dir;
  for (int round = 0; round < 25; ++round) {
    std::string input(random() % 65536, '\0');
    for (char& c : input) c = static_cast<char>(random() % (round % 3 == 0 ? 16 : 256));
    write_file(dir / "input", input);
    const ProcessResult result = run_wordids({dir / "input", dir / "ids", dir / "vocab"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const testing::Conversion expected = naive_convert(input);
    ASSERT_EQ(read_file(dir / "ids"), expected.ids) << "round " << round;
    ASSERT_EQ(read_file(dir / "vocab"), expected.vocabulary) << "round " << round;
    EXPECT_EQ(read_file(dir / "input"), input);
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
  const std::string input = "some words\nand more words\n";
  write_file(dir / "input", input);
  for (const auto& [ids, vocab, message] :
       {std::tuple{std::string("/dev/full"), dir / "vocab",
                   std::string("wordids: error writing ID file '/dev/full': No space left on device\n")},
        std::tuple{dir / "ids", std::string("/dev/full"),
                   std::string("wordids: error writing vocabulary file '/dev/full': No space left on device\n")}}) {
    const ProcessResult result = run_wordids({dir / "input", ids, vocab});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(read_file(dir / "input"), input);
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

TEST(ProgressTest, ATerminalSeesAStatusLineThatIsErasedAtTheEnd) {
  // util-linux `script` gives the run a terminal and copies what it shows;
  // the input, a FIFO fed for 1.5 seconds, makes the run last.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  const std::string command = std::string(WORDIDS_BINARY) + " " + (dir / "in") + " " + (dir / "ids") +
                              " " + (dir / "vocab");
  WordidsProcess process({"-qec", command, "/dev/null"}, {.binary = "/usr/bin/script"});
  const int in = ::open((dir / "in").c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  const std::string chunk(64 << 10, 'w');
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(::write(in, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::write(in, " ", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(in);
  const ProcessResult result = process.wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.out.starts_with("\r\033[Kwordids: ")) << result.out;
  EXPECT_NE(result.out.find(" MB/s, 1 words, 0:0"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\r\033[K")) << "the line is erased";
  EXPECT_EQ(read_file(dir / "vocab"), chunk + "\n");
}

}  // namespace
}  // namespace wordids
