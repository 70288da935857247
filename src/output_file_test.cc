/*
 * Checks when OutputFile lets bytes through and how it keeps an error, on three kinds of
 * descriptor: a memory file, whose short lines stay buffered, a pipe, flushed at each line feed,
 * and /dev/full, where writes fail with ENOSPC.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/memory_file.h"

namespace wordids {
namespace {

using testing::drain;

// Moves the offset that dup() descriptors share; harmless where it is used, as the file is still
// empty.
off_t size_of(int fd) { return ::lseek(fd, 0, SEEK_END); }

TEST(OutputFileTest, RegularFileIsWrittenInBlocks) {
  const int fd = testing::memory_file("");
  OutputFile out(::dup(fd));
  EXPECT_FALSE(out.line_flushed());
  out.write("a b");
  out.write_lines("\nx\ny\n");
  EXPECT_EQ(size_of(fd), 0) << "a regular file is not written line by line";
  // Larger than the buffer, so the 8 bytes waiting there are flushed first and these go out
  // directly.
  const std::string big(3 * OutputFile::kBufferSize + 5, 'z');
  out.write(big);
  EXPECT_TRUE(out.close());
  EXPECT_EQ(testing::contents(fd), "a b\nx\ny\n" + big);
  ::close(fd);
}

TEST(OutputFileTest, PipeGetsEveryLineAsItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  OutputFile out(fds[1]);
  EXPECT_TRUE(out.line_flushed());
  out.write(" 0 1");
  EXPECT_EQ(drain(fds[0]), "") << "no flush before the line end";
  out.write_lines("\n");
  EXPECT_EQ(drain(fds[0]), " 0 1\n");
  out.write_lines("cat\ndog\n");
  EXPECT_EQ(drain(fds[0]), "cat\ndog\n");
  EXPECT_TRUE(out.close());
  ::close(fds[0]);
}

TEST(OutputFileTest, WriteErrorIsKeptAndReported) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  OutputFile out(fd);
  out.write_lines("word\n");  // a device is line-flushed, so this write fails already
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error(), ENOSPC);
  // Is only buffered; the flush in close() drops it, and the first errno stays.
  out.write("more");
  EXPECT_FALSE(out.close());
  EXPECT_EQ(out.error(), ENOSPC);
}

}  // namespace
}  // namespace wordids
