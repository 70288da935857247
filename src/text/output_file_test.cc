/*
 * Checks when the bytes given to OutputFile reach its descriptor, and how a failed write or close
 * comes back to the caller and to the shared StopReason. The tests write to real descriptors (a
 * memory file, a terminal, a pipe, /dev/full) and read the other end, so buffering shows in what
 * has arrived. Only the failing close is simulated, by a wrapper that a test arms with a
 * descriptor number.
 */
#include "text/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/memory_file.h"
#include "testing/terminal.h"

// close() fails for one descriptor the test names, as it may on a network
// file system that reports a failed write only then; this test binary is
// linked with --wrap=close.
int failing_close_fd = -1;
extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd) {
  // The resting value -1 names no descriptor, and the fd >= 0 test keeps a close(-1) from matching
  // it.
  if (fd >= 0 && fd == failing_close_fd) {
    // The descriptor is released first, and errno is set last because the real call may change it.
    __real_close(fd);
    errno = EIO;
    return -1;
  }
  return __real_close(fd);
}

namespace wordids {
namespace {

using testing::drain;

TEST(OutputFileTest, AFailedCloseIsAWriteError) {
  StopReason stop;
  const int fd = ::dup(testing::memory_file(""));
  OutputFile out(fd, &stop, 1);
  out.write("ids");
  failing_close_fd = fd;
  EXPECT_FALSE(out.close());
  // Disarmed at once: the system hands the same number out again, and a later close of it must
  // succeed.
  failing_close_fd = -1;
  EXPECT_EQ(out.error(), EIO);
  EXPECT_EQ(stop.state().kind, StopReason::Kind::kWriteError);
  EXPECT_EQ(stop.state().output, 1);
}

TEST(StopReasonTest, TheFirstReasonIsKept) {
  StopReason stop;
  EXPECT_FALSE(stop.stopped());
  stop.set(StopReason::Kind::kReadError, EIO);
  stop.set(StopReason::Kind::kWriteError, ENOSPC, 1);
  stop.refuse(StopReason::Kind::kUnknownWord, "zebra", 3);
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(stop.state().kind, StopReason::Kind::kReadError);
  EXPECT_EQ(stop.state().error, EIO);
  // After the reset the order is reversed, so the refused word is now kept and the read error
  // dropped.
  stop.reset();
  stop.refuse(StopReason::Kind::kUnknownWord, "zebra", 3);
  stop.set(StopReason::Kind::kReadError, EIO);
  EXPECT_EQ(stop.state().word, "zebra");
  EXPECT_EQ(stop.state().bytes, 3u);
}

// Duplicated descriptors share one file offset, so this also moves the writer's position, to the
// end, where its next bytes belong anyway.
off_t size_of(int fd) { return ::lseek(fd, 0, SEEK_END); }

TEST(OutputFileTest, RegularFileIsWrittenInBlocks) {
  const int fd = testing::memory_file("");
  OutputFile out(::dup(fd));
  EXPECT_FALSE(out.line_flushed());
  out.write("a b");
  out.write_lines("\nx\ny\n");
  EXPECT_EQ(size_of(fd), 0) << "a regular file is not written line by line";
  const std::string big(3 * OutputFile::kBufferSize + 5, 'z');
  out.write(big);
  EXPECT_TRUE(out.close());
  EXPECT_EQ(testing::contents(fd), "a b\nx\ny\n" + big);
  ::close(fd);
}

TEST(OutputFileTest, ATerminalGetsEveryLineAndAPipeWhatIsFlushed) {
  const testing::Terminal pty(80, true);
  const int terminal = pty.master;
  const int line = pty.line;
  int fds[2];
  // Non-blocking, so that reading an empty pipe returns at once instead of hanging the test.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  struct Case {
    int write_fd;
    int read_fd;
    OutputFile::Flushing flushing;
  };
  for (const Case& c : {Case{line, terminal, OutputFile::Flushing::kLines},
                        Case{fds[1], fds[0], OutputFile::Flushing::kWhenWaiting}}) {
    const bool lines = c.flushing == OutputFile::Flushing::kLines;
    OutputFile out(::dup(c.write_fd));
    EXPECT_EQ(out.flushing(), c.flushing);
    out.write(" 0 1");
    EXPECT_EQ(drain(c.read_fd), "") << "nothing before the line end";
    out.write_lines("\n");
    EXPECT_EQ(drain(c.read_fd), lines ? " 0 1\n" : "");
    out.write_lines("cat\ndog\n");
    EXPECT_EQ(drain(c.read_fd), lines ? "cat\ndog\n" : "");
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(drain(c.read_fd), lines ? "" : " 0 1\ncat\ndog\n");
    EXPECT_TRUE(out.close());
  }
  for (int fd : {fds[0], fds[1]}) ::close(fd);
}

TEST(OutputFileTest, WriteErrorIsKeptAndReported) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  StopReason stop;
  OutputFile out(fd, &stop, 1);
  out.write_lines("word\n");
  EXPECT_FALSE(out.flush());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error(), ENOSPC);
  // The first error sticks: neither this write nor the close replaces ENOSPC.
  out.write("more");
  EXPECT_FALSE(out.close());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_EQ(stop.state().kind, StopReason::Kind::kWriteError);
  EXPECT_EQ(stop.state().error, ENOSPC);
  EXPECT_EQ(stop.state().output, 1);
}

}  // namespace
}  // namespace wordids
