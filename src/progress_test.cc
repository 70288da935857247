/*
 * Checks the status line on pseudo-terminals, first with a Progress object alone and then with the
 * whole program. The direct tests compare what arrives at the other end of a terminal or pipe
 * after waits longer than the one-second start. The program tests feed a FIFO slowly, so that the
 * run lasts past that second, and look at the captured output.
 */
#include "progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/memory_file.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::drain;

TEST(ProgressTest, DrawsOnATerminalAfterASecondAndErases) {
  int terminal;
  int line;
  // What is drawn on line is read back from terminal, which is made non-blocking so that reading
  // when nothing was shown returns instead of waiting.
  ASSERT_EQ(::openpty(&terminal, &line, nullptr, nullptr, nullptr), 0);
  ::fcntl(terminal, F_SETFL, O_NONBLOCK);
  {
    Progress progress(line, 4'000'000);
    progress.update(1'000'000, 10);
    EXPECT_EQ(drain(terminal), "") << "nothing in the first second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.update(3'000'000, 12'345);
    const std::string shown = drain(terminal);
    EXPECT_TRUE(shown.starts_with("\r\033[Kwordids: 3.0 of 4.0 MB (75%), ")) << shown;
    EXPECT_TRUE(shown.ends_with(" MB/s, 12345 words, 0:01")) << shown;
    // The draw at about 1.1 seconds set the next one to about 1.35, so this immediate update shows
    // nothing.
    progress.update(3'500'000, 12'346);
    EXPECT_EQ(drain(terminal), "") << "at most four times a second";
    progress.finish();
    EXPECT_EQ(drain(terminal), "\r\033[K");
  }
  EXPECT_EQ(drain(terminal), "") << "erased once";
  ::close(terminal);
  ::close(line);
}

TEST(ProgressTest, SilentWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  {
    Progress progress(fds[1], 0);
    // Waits past the first second, so that the silence comes from the pipe not being a terminal
    // and not from the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.update(1'000'000, 10);
  }
  EXPECT_EQ(drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs wordids under util-linux `script`, which gives it a terminal on all
// three standard descriptors and copies what it shows; the input, a FIFO fed
// for 1.5 seconds, makes the run last. The ID file is `ids`.
testing::ProcessResult run_on_a_terminal(const testing::TempDir& dir, const std::string& ids,
                                         const std::string& options = "") {
  EXPECT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  const std::string command =
      std::string(WORDIDS_BINARY) + " " + options + " " + (dir / "in") + " " + ids + " " + (dir / "vocab");
  testing::WordidsProcess process({"-qec", command, "/dev/null"}, {.binary = "/usr/bin/script"});
  // Opening a FIFO for writing blocks until a reader has it open, so the feeding starts only then.
  const int in = ::open((dir / "in").c_str(), O_WRONLY);
  EXPECT_GE(in, 0);
  const std::string chunk(64 << 10, 'w');
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(::write(in, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // The space ends the word, so the fifteen chunks are one word repeated and not a single long
    // word.
    EXPECT_EQ(::write(in, " ", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(in);
  return process.wait();
}

TEST(ProgressTest, ATerminalSeesAStatusLineThatIsErasedAtTheEnd) {
  for (const std::string options : {"", "-T 4"}) {
    // Each run gets a new directory, because mkfifo() fails if the name exists.
    testing::TempDir dir;
    const testing::ProcessResult result = run_on_a_terminal(dir, dir / "ids", options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.starts_with("\r\033[Kwordids: ")) << result.out;
    EXPECT_NE(result.out.find(" MB/s, 1 words, 0:0"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\r\033[K")) << "the line is erased";
    EXPECT_EQ(testing::read_file(dir / "vocab"), std::string(64 << 10, 'w') + "\n");
  }
}

TEST(ProgressTest, NoStatusLineWhenAnOutputIsOnTheTerminal) {
  // The ids go to the terminal that stderr is on.
  testing::TempDir dir;
  const testing::ProcessResult result = run_on_a_terminal(dir, "/dev/stdout");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.find("wordids: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" 0 0 0"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace wordids
