/*
 * Checks a terminal status line by the exact bytes that reach a pseudo-terminal, first with
 * Progress objects made in the test, then with the wordids program run as a child process. What is
 * written to the terminal's line end is read back with drain() from its master end; a drain takes
 * what has come since the one before, so the order of updates and drains matters. The clock is the
 * real one, so a test that expects a line must let the first second pass.
 */
#include "conversion/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/terminal.h"

namespace wordids {
namespace {

using testing::drain;

using testing::Terminal;

TEST(ProgressTest, DrawsOnATerminalAfterASecondAndErases) {
  Terminal terminal(200);
  {
    Progress progress(terminal.line, 4'000'000);
    progress.update(1'000'000, 10, 5);
    EXPECT_EQ(drain(terminal.master), "") << "nothing in the first second";
    // Goes past next_draw_, which starts at 1.0 s, so that the next update() may draw.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.update(3'000'000, 1'234'567, 12'345);
    const std::string shown = drain(terminal.master);
    EXPECT_TRUE(shown.starts_with("\r\033[Kwordids: 3.0 of 4.0 MB (75%), 12,345 distinct, 1,234,567 words, "))
        << shown;
    // Three quarters read in about 1.1 s leave some 0.4 s at that speed; durations drop the
    // fraction, hence 0:01 and 0:00.
    EXPECT_TRUE(shown.ends_with(" MB/s, 0:01, 0:00 left")) << shown;
    progress.update(3'500'000, 1'300'000, 12'346);
    EXPECT_EQ(drain(terminal.master), "") << "at most four times a second";
    progress.finish(false);
    EXPECT_EQ(drain(terminal.master), "\r\033[K") << "a failed run leaves no summary";
  }
  // The destructor has called finish(false) a second time by now, which must write nothing more.
  EXPECT_EQ(drain(terminal.master), "") << "erased once";
}

TEST(ProgressTest, FieldsGiveWayToTheWidthInOrderOfWorth) {
  struct Case {
    unsigned short columns;
    std::string line;
  };
  // At 60 columns the line takes 56 characters, and the word count would add 17. At 45 the
  // distinct words go too, leaving 39. At 20 even the first field is cut short.
  const Case cases[] = {
      {200, "wordids: 3.0 of 4.0 MB (75%), 12,345 distinct, 1,234,567 words, "},
      {60, "wordids: 3.0 of 4.0 MB (75%), 12,345 distinct, 0:00 left"},
      {45, "wordids: 3.0 of 4.0 MB (75%), 0:00 left"},
      {20, "wordids: 3.0 of 4."},
  };
  for (const Case& c : cases) {
    Terminal terminal(c.columns);
    Progress progress(terminal.line, 4'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1010));
    progress.update(3'000'000, 1'234'567, 12'345);
    // substr() throws when fewer than 4 bytes came, so a line that was never drawn fails the test
    // here.
    const std::string shown = drain(terminal.master).substr(4);  // after "\r\033[K"
    EXPECT_TRUE(shown.starts_with(c.line)) << c.columns << ": " << shown;
    EXPECT_LT(shown.size(), c.columns) << shown;
    progress.finish(false);
  }
}

TEST(ProgressTest, ASucceededRunLeavesItsSummary) {
  Terminal terminal(200);
  Progress progress(terminal.line, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  progress.update(2'500'000'000, 123'456'789, 1'000'000);
  // Takes the status line away, so that the next drain holds just what finish() writes.
  drain(terminal.master);
  progress.finish(true);
  const std::string shown = drain(terminal.master);
  EXPECT_TRUE(shown.starts_with("\r\033[Kwordids: 2500.0 MB, 123,456,789 words, 1,000,000 distinct, 0:01, "))
      << shown;
  EXPECT_TRUE(shown.ends_with(" MB/s\r\n")) << "the terminal turns the line feed into CR LF: " << shown;
}

TEST(ProgressTest, SilentWhenNotATerminal) {
  int fds[2];
  // The write end stays open, so a blocking read of the empty pipe would hang; O_NONBLOCK lets
  // drain() return.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  {
    Progress progress(fds[1], 0);
    // Waits past the first second, so that the silence is due to the pipe and not to an early
    // update.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.update(1'000'000, 10, 5);
    progress.finish(true);
  }
  EXPECT_EQ(drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProgressTest, NumbersAndDurationsAsPeopleReadThem) {
  EXPECT_EQ(Progress::grouped(0), "0");
  EXPECT_EQ(Progress::grouped(999), "999");
  EXPECT_EQ(Progress::grouped(1000), "1,000");
  EXPECT_EQ(Progress::grouped(18'446'744'073'709'551'615u), "18,446,744,073,709,551,615");
  EXPECT_EQ(Progress::duration(0.5), "0:00");
  EXPECT_EQ(Progress::duration(61), "1:01");
  EXPECT_EQ(Progress::duration(3599), "59:59");
  EXPECT_EQ(Progress::duration(3600), "1:00:00");
  // 27 h are 97,200 s, 46 min are 2,760 s, and 40 s remain; hours do not roll over into days.
  EXPECT_EQ(Progress::duration(100'000), "27:46:40");
}

// Runs wordids with its standard error on `terminal`, and with
// `ids_on_terminal` its standard output too, as the ID file (otherwise that
// is kept in memory); the input, a FIFO fed for 1.5 seconds, makes the run
// last.
testing::ProcessResult run_on(const Terminal& terminal, const testing::TempDir& dir,
                              std::vector<std::string> args, std::string& shown,
                              bool ids_on_terminal = false) {
  EXPECT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  args.insert(args.end(), {dir / "in", ids_on_terminal ? "/dev/stdout" : dir / "ids", dir / "vocab"});
  testing::WordidsProcess process(
      args, {.stdout_fd = ids_on_terminal ? terminal.line : -1, .stderr_fd = terminal.line});
  // Opening a FIFO for writing blocks until a reader opens it, so the child must be started first.
  const int in = ::open((dir / "in").c_str(), O_WRONLY);
  EXPECT_GE(in, 0);
  // With the space written after it, each chunk is one token of the same 65,536-byte word.
  const std::string chunk(64 << 10, 'w');
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(::write(in, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    EXPECT_EQ(::write(in, " ", 1), 1);
    shown += drain(terminal.master);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(in);
  // Closing the FIFO's last writer gave the child its end of input; without that, wait() would not
  // return.
  testing::ProcessResult result = process.wait();
  shown += drain(terminal.master);
  return result;
}

TEST(ProgressTest, TheBinaryFitsTheTerminalAndLeavesASummary) {
  for (const unsigned short columns : {static_cast<unsigned short>(40), static_cast<unsigned short>(200)}) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-T", "4"}, {"--no-progress"}}) {
      SCOPED_TRACE(std::to_string(columns) + " columns, " + ::testing::PrintToString(options));
      Terminal terminal(columns);
      // A new directory for each run, as mkfifo() fails on a name that exists.
      testing::TempDir dir;
      std::string shown;
      const testing::ProcessResult result = run_on(terminal, dir, options, shown);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(testing::read_file(dir / "vocab"), std::string(64 << 10, 'w') + "\n");
      if (!options.empty() && options[0] == "--no-progress") {
        EXPECT_EQ(shown, "");
        continue;
      }
      // Every line drawn, between carriage returns and line feeds, fits.
      std::size_t lines = 0;
      std::size_t start = 0;
      while (start < shown.size()) {
        std::size_t end = shown.find_first_of("\r\n", start);
        if (end == std::string::npos) end = shown.size();
        std::string line = shown.substr(start, end - start);
        // The erase sequence takes no columns, so it is not counted in the width.
        if (line.starts_with("\033[K")) line.erase(0, 3);
        EXPECT_LT(line.size(), columns) << line;
        if (!line.empty()) ++lines;
        start = end + 1;
      }
      // At least one status line and the summary; the empty piece between CR and LF is not
      // counted.
      EXPECT_GE(lines, 2u) << shown;
      EXPECT_TRUE(shown.starts_with("\r\033[Kwordids: ")) << shown;
      EXPECT_TRUE(shown.ends_with(" MB/s\r\n") || columns < 60) << "a summary is left: " << shown;
      // 15 chunks of 65,537 bytes are 983,055 bytes, shown as 1.0 MB. This part is 38 characters
      // long, so it fits 40 columns too.
      EXPECT_NE(shown.find("\r\033[Kwordids: 1.0 MB, 15 words, 1 distinct,"), std::string::npos) << shown;
    }
  }
}

TEST(ProgressTest, NoStatusLineWhenAnOutputIsOnTheTerminal) {
  // The ids go to the terminal that stderr is on.
  Terminal terminal(200);
  testing::TempDir dir;
  std::string shown;
  EXPECT_EQ(run_on(terminal, dir, {}, shown, true).exit_status, 0);
  EXPECT_EQ(shown.find("wordids: "), std::string::npos) << shown;
  // The input repeats a single word, so its id, 0, is written again and again.
  EXPECT_NE(shown.find(" 0 0 0"), std::string::npos) << shown;
}

}  // namespace
}  // namespace wordids
