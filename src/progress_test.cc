#include "progress.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/memory_file.h"

namespace wordids {
namespace {

using testing::drain;

TEST(ProgressTest, DrawsOnATerminalAfterASecondAndErases) {
  int terminal;
  int line;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.update(1'000'000, 10);
  }
  EXPECT_EQ(drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace wordids
