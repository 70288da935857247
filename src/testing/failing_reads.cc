// Reads that fail where a test asks, for the test builds of both programs,
// linked with --wrap=read --wrap=pread:
//
// - WORDIDS_TEST_FAIL_READS_AT=N: a read of a file opened for reading only
//   (the input, a starting vocabulary) fails with EIO at byte N, as a bad
//   sector does: a read that covers N returns the bytes before it, the next
//   one fails. A pipe counts its bytes from its first read.
// - WORDIDS_TEST_TRUNCATE_AT=N: the file is cut to N bytes by the first
//   read past them: an input that shrinks while it is read, at
//   a known place.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);
extern "C" ssize_t __real_pread(int fd, void* buffer, size_t size, off_t offset);

namespace {

long long variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? -1 : std::atoll(value);
}

bool read_only(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

// How many of `size` bytes from `offset` may be read; -1 (errno set) when
// the read is to fail.
ssize_t allowed(int fd, size_t size, long long offset) {
  static const long long fail_at = variable("WORDIDS_TEST_FAIL_READS_AT");
  if (fail_at < 0 || offset + static_cast<long long>(size) <= fail_at || !read_only(fd)) {
    return static_cast<ssize_t>(size);
  }
  if (offset >= fail_at) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(fail_at - offset);
}

// The bytes read so far from each pipe.
long long piped[1024];

// Cuts the file at WORDIDS_TEST_TRUNCATE_AT before a read past it.
void truncate_before(int fd, size_t size, long long offset) {
  static const long long truncate_at = variable("WORDIDS_TEST_TRUNCATE_AT");
  if (truncate_at >= 0 && offset + static_cast<long long>(size) > truncate_at && read_only(fd)) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    [[maybe_unused]] const int ignored = ::truncate(path, truncate_at);
  }
}

}  // namespace

extern "C" ssize_t __wrap_pread(int fd, void* buffer, size_t size, off_t offset) {
  truncate_before(fd, size, offset);
  const ssize_t room = allowed(fd, size, offset);
  if (room < 0) return -1;
  return __real_pread(fd, buffer, static_cast<size_t>(room), offset);
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const bool pipe = at < 0 && fd >= 0 && fd < 1024;
  if (at >= 0) truncate_before(fd, size, at);
  const ssize_t room = allowed(fd, size, at >= 0 ? at : pipe ? piped[fd] : 0);
  if (room < 0) return -1;
  const ssize_t got = __real_read(fd, buffer, static_cast<size_t>(room));
  if (pipe && got > 0) piped[fd] += got;
  return got;
}
