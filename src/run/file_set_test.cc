/*
 * Checks when two files of a run count as one, and which names stand for standard output or
 * standard error. The stat records are filled in by hand, so no case opens a file.
 */
#include "run/file_set.h"

#include <gtest/gtest.h>

namespace wordids {
namespace {

// The seconds are the same for all, so two of these differ in modification time by nanoseconds
// alone.
RunFile regular(dev_t device, ino_t inode, off_t size, long nanoseconds) {
  RunFile file;
  file.st.st_mode = S_IFREG | 0644;
  file.st.st_dev = device;
  file.st.st_ino = inode;
  file.st.st_size = size;
  file.st.st_mtim = {1'700'000'000, nanoseconds};
  return file;
}

TEST(SameFileTest, DevicesInodesAndWhatAnOverlayShows) {
  const RunFile file = regular(1, 42, 100, 5);
  EXPECT_TRUE(same_file(file, regular(1, 42, 100, 5)));
  EXPECT_TRUE(same_file(file, regular(1, 42, 7, 9))) << "one device and inode: one file";
  EXPECT_FALSE(same_file(file, regular(1, 43, 100, 5)));
  // An overlay shows its lower file on a device of its own.
  EXPECT_TRUE(same_file(file, regular(2, 42, 100, 5)));
  // Across devices the inode is not enough: one byte more (101 for 100) or one nanosecond later (6
  // for 5) makes it another file.
  EXPECT_FALSE(same_file(file, regular(2, 42, 101, 5)));
  EXPECT_FALSE(same_file(file, regular(2, 42, 100, 6)));
  EXPECT_FALSE(same_file(file, regular(2, 43, 100, 5)));

  // The copy keeps device and inode, so the pipe matches itself in both and is still not the same
  // file.
  RunFile pipe = file;
  pipe.st.st_mode = S_IFIFO | 0600;
  EXPECT_FALSE(same_file(pipe, pipe)) << "only regular files collide by inode";
  RunFile out1 = pipe;
  out1.standard = 1;
  RunFile also_out1 = pipe;
  also_out1.standard = 1;
  RunFile out2 = pipe;
  out2.standard = 2;
  EXPECT_TRUE(same_file(out1, also_out1)) << "one standard descriptor, whatever it is";
  EXPECT_FALSE(same_file(out1, out2));
}

TEST(SameFileTest, StandardOutputNames) {
  for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
    EXPECT_EQ(standard_output_named(name), 1);
  for (const char* name : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"})
    EXPECT_EQ(standard_output_named(name), 2);
  // Near misses give -1: descriptors other than 1 and 2, a trailing slash, a missing leading one,
  // a "./" prefix.
  for (const char* name :
       {"/dev/stdin", "/dev/fd/0", "/dev/fd/3", "/dev/stdout/", "dev/stdout", "./-", "--"}) {
    EXPECT_EQ(standard_output_named(name), -1) << name;
  }
}

}  // namespace
}  // namespace wordids
