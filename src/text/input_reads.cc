/*
 * Hands out a source's bytes block by block, from unpadded memory, a stream, a descriptor read in
 * order, or positioned reads, checked in that order. The count of bytes delivered ties these paths
 * together: it gives the room left in a range, the place to copy from and the offset of the next
 * positioned read. A waiting hook that refuses gives 0, just as the end of the input does.
 */
#include "text/input_reads.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "input/input_stream.h"
#include "input/read_fully.h"

namespace wordids {

InputReads::InputReads(const InputSource& source) : source_(source) {
  struct stat st;
  may_wait_ = source.data == nullptr && source.unpadded == nullptr && !source.positioned &&
              (source.stream != nullptr || ::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode));
}

ssize_t InputReads::read(char* to, std::size_t room) {
  if (source_.range) {
    // With a range of 100 bytes and 90 delivered, a room of 64 shrinks to 10.
    const std::uint64_t left = source_.size - bytes_read_;
    if (left < room) room = static_cast<std::size_t>(left);
    if (room == 0) return 0;
  }
  if (source_.unpadded != nullptr) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, source_.size - bytes_read_));
    std::memcpy(to, source_.unpadded + bytes_read_, n);
    bytes_read_ += n;
    return static_cast<ssize_t>(n);
  }
  if (source_.stream != nullptr) {
    if (before_wait_ && source_.stream->would_wait() && !before_wait_()) return 0;
    const ssize_t got = source_.stream->read(to, room);
    if (got > 0) bytes_read_ += static_cast<std::uint64_t>(got);
    return got;
  }
  if (!source_.positioned) {
    if (before_wait_ && may_wait_) {
      pollfd ready{source_.fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) == 0 && !before_wait_()) return 0;
    }
    ssize_t got;
    do {
      got = ::read(source_.fd, to, room);
    } while (got < 0 && errno == EINTR);
    if (got > 0) bytes_read_ += static_cast<std::uint64_t>(got);
    return got;
  }
  int error = 0;
  const std::size_t filled =
      read_until_error(source_.fd, to, room, static_cast<std::int64_t>(source_.offset + bytes_read_), error);
  // Bytes filled before an error are returned first; a next call starts where they ended and
  // reports the error if it fails there at once.
  if (filled == 0 && error != 0) {
    errno = error;
    return -1;
  }
  bytes_read_ += filled;
  return static_cast<ssize_t>(filled);
}

}  // namespace wordids
