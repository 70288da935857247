/*
 * Gathers bytes in one fixed buffer and sends them out through write_through(), which repeats
 * ::write() until all are taken or an error is stored in error_. Once error_ is set, later calls
 * still run but write nothing, so a caller may check just the result of close(). Bytes keep their
 * order because the buffer is flushed before larger data bypasses it.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wordids {

namespace {

bool is_regular_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

OutputFile::OutputFile(int fd)
    : fd_(fd), line_flushed_(!is_regular_file(fd)), buffer_(new char[kBufferSize]) {}

// Does not flush: buffered bytes need an earlier flush() or close(). The latter sets fd_ to -1, so
// the descriptor is not closed twice.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write_through(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t put = ::write(fd_, data, size);
    if (put <= 0) {
      // A write that takes nothing would be retried for ever.
      if (put == 0) error_ = EIO;
      else if (errno != EINTR) error_ = errno;
      continue;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Empties the buffer even after an error, so write() and reserve() still find room.
bool OutputFile::flush() {
  write_through(buffer_.get(), used_);
  used_ = 0;
  return error_ == 0;
}

void OutputFile::write(std::string_view bytes) {
  if (bytes.empty()) return;  // its data() may be null, which memcpy() must not get
  if (bytes.size() <= kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  flush();
  if (bytes.size() < kBufferSize) {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  } else {
    write_through(bytes.data(), bytes.size());
  }
}

void OutputFile::write_lines(std::string_view lines) {
  if (!line_flushed_) {
    write(lines);
    return;
  }
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    // A last part without a line feed is written and flushed too.
    const std::size_t size = end == std::string_view::npos ? lines.size() : end + 1;
    write(lines.substr(0, size));
    flush();
    lines.remove_prefix(size);
  }
}

bool OutputFile::close() {
  flush();
  // Linux closes the descriptor even when close() reports EINTR.
  if (::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

}  // namespace wordids
