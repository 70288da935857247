/*
 * Gathers output in one buffer and sends it to a descriptor, either where that stands or at a
 * tracked offset. Writes, line writes, patches and closing all flush through the same retry loop,
 * so bytes leave in the order they were given. The first error is kept and passed to the stop
 * reason, and from then on that loop does nothing.
 */
#include "text/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wordids {

namespace {

OutputFile::Flushing flushing_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return OutputFile::Flushing::kBlocks;
  if (::isatty(fd) == 1) return OutputFile::Flushing::kLines;
  return OutputFile::Flushing::kWhenWaiting;
}

}  // namespace

OutputFile::OutputFile(int fd, StopReason* stop, int index)
    : fd_(fd), stop_(stop), index_(index), flushing_(flushing_of(fd)), buffer_(new char[kBufferSize]) {}

// Closes without flushing: bytes still buffered are lost unless flush() or close() ran before.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(int error) {
  if (error_ != 0) return;
  error_ = error;
  if (stop_ != nullptr) stop_->set(StopReason::Kind::kWriteError, error, index_);
}

void OutputFile::write_through(const char* data, std::size_t size) {
  flushed_ += size;
  write_all(data, size, position_);
}

// Loops because a write may take only part of the data; an interrupted one is tried again.
void OutputFile::write_all(const char* data, std::size_t size, off_t& position) {
  while (size > 0 && error_ == 0) {
    const ssize_t put = position < 0 ? ::write(fd_, data, size) : ::pwrite(fd_, data, size, position);
    if (put <= 0) {
      // A write that takes nothing would be retried for ever.
      if (put == 0)
        fail(EIO);
      else if (errno != EINTR)
        fail(errno);
      continue;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
    if (position >= 0) position += put;
  }
}

bool OutputFile::flush() {
  write_through(buffer_.get(), used_);
  // Emptied even after an error, so reserve() still finds room.
  used_ = 0;
  return error_ == 0;
}

void OutputFile::write(std::string_view bytes) {
  if (bytes.empty()) return;  // its data() may be null, which memcpy() must not get
  // A large piece goes straight out, without a copy into the buffer.
  if (bytes.size() >= kBufferSize / 4) {
    flush();
    write_through(bytes.data(), bytes.size());
    return;
  }
  // With 250,000 of the 262,144 bytes used, 12,144 still fit; a piece of 20,000 flushes first,
  // then starts the buffer anew.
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
  if (flushing_ != Flushing::kLines) {
    write(lines);
    return;
  }
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t size = end == std::string_view::npos ? lines.size() : end + 1;
    write(lines.substr(0, size));
    flush();
    lines.remove_prefix(size);
  }
}

bool OutputFile::patch(std::uint64_t offset, std::string_view bytes) {
  if (!flush()) return false;
  // A copy moves on instead of position_, so later writes continue at the old place.
  auto at = static_cast<off_t>(offset);
  write_all(bytes.data(), bytes.size(), at);
  return error_ == 0;
}

bool OutputFile::close() {
  flush();
  // Linux closes the descriptor even when close() reports EINTR.
  if (::close(fd_) != 0 && errno != EINTR) fail(errno);
  // Keeps the destructor from closing a number that may by then belong to another file.
  fd_ = -1;
  return error_ == 0;
}

}  // namespace wordids
