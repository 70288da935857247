#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace wordids {

// The size of a read of every reader of the program (the input, a
// vocabulary file, an ID file, a rank's scratch files): a mebibyte, where
// a read costs no more per byte than a larger one, and a buffer still
// stays in the CPU's caches.
inline constexpr std::size_t kReadBlock = std::size_t{1} << 20;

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

// Reads as read_fully() does from `offset`, and after a read error returns
// the bytes read before it, with `error` set to its errno (0 when there was
// none): where the file could not be read is then known to the byte.
inline std::size_t read_until_error(int fd, char* to, std::size_t size, std::int64_t offset, int& error) {
  std::size_t filled = 0;
  error = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, to + filled, size - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Reads exactly `size` bytes from `offset` into `to`. False, with errno
// set, after a read error or when the file ends first (EIO).
inline bool read_exactly(int fd, char* to, std::size_t size, std::int64_t offset) {
  const ssize_t got = read_fully(fd, to, size, offset);
  if (got == static_cast<ssize_t>(size)) return true;
  if (got >= 0) errno = EIO;
  return false;
}

// Hands the bytes `from` to `to` of `fd` (or to its end, if sooner) to
// `take` a block at a time (read with pread(), so the descriptor's position
// stays), until `take` returns false. Returns false, with errno set, after
// a read error.
template <class Take>
bool for_each_block(int fd, std::uint64_t from, std::uint64_t to, Take&& take) {
  const std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (std::uint64_t at = from; at < to;) {
    const std::size_t want = to - at < kReadBlock ? static_cast<std::size_t>(to - at) : kReadBlock;
    const ssize_t got = read_fully(fd, block.get(), want, static_cast<std::int64_t>(at));
    if (got < 0) return false;
    if (got == 0 || !take(std::string_view(block.get(), static_cast<std::size_t>(got)))) return true;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The same for the whole of `fd`.
template <class Take>
bool for_each_block(int fd, Take&& take) {
  return for_each_block(fd, 0, ~std::uint64_t{0}, take);
}

}  // namespace wordids
