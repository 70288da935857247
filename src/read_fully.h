#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace wordids {

// Reads `size` bytes into `to`, or fewer at the end of the file: from
// `offset` with pread() when it is given, else from where the descriptor
// stands. Returns the bytes read, or -1 with errno set after an error.
inline ssize_t read_fully(int fd, char* to, std::size_t size, std::int64_t offset = -1) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = offset < 0 ? ::read(fd, to + filled, size - filled)
                                   : ::pread(fd, to + filled, size - filled, static_cast<off_t>(offset) +
                                                                                 static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace wordids
