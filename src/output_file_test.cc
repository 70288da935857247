#include "output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace wordids {
namespace {

std::string drain(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
  return bytes;
}

off_t size_of(int fd) { return ::lseek(fd, 0, SEEK_END); }

TEST(OutputFileTest, RegularFileIsWrittenInBlocks) {
  const int fd = ::memfd_create("out", 0);
  OutputFile out(::dup(fd));
  EXPECT_FALSE(out.line_flushed());
  out.write("a b");
  out.end_line();
  out.write_lines("x\ny\n");
  EXPECT_EQ(size_of(fd), 0) << "a regular file is not written line by line";
  const std::string big(3 * OutputFile::kBufferSize + 5, 'z');
  out.write(big);
  EXPECT_TRUE(out.close());
  std::string bytes(static_cast<std::size_t>(size_of(fd)), '\0');
  ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, "a b\nx\ny\n" + big);
  ::close(fd);
}

TEST(OutputFileTest, PipeGetsEveryLineAsItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  OutputFile out(fds[1]);
  EXPECT_TRUE(out.line_flushed());
  out.write(" 0 1");
  EXPECT_EQ(drain(fds[0]), "") << "no flush before the line end";
  out.end_line();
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
  out.write("word");
  out.end_line();  // a device is line-flushed, so this write fails already
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error(), ENOSPC);
  out.write("more");
  EXPECT_FALSE(out.close());
  EXPECT_EQ(out.error(), ENOSPC);
}

}  // namespace
}  // namespace wordids
