/*
 * Draws a one-line report on a file descriptor, timed by a monotonic clock. The constructor
 * settles whether drawing is enabled and starts the clock. look(), reached from update() only
 * while enabled, draws once next_draw_ has passed and then moves it on. finish() erases a drawn
 * line and disables drawing, so the destructor can call it again without effect.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace wordids {

namespace {

double seconds_since(const timespec& start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return;  // a status line is not worth an error
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

}  // namespace

Progress::Progress(int fd, std::uint64_t total_bytes, bool allowed)
    : fd_(fd), total_bytes_(total_bytes), enabled_(allowed && ::isatty(fd) == 1) {
  ::clock_gettime(CLOCK_MONOTONIC, &start_);
}

void Progress::look(std::uint64_t bytes_read, std::size_t words) {
  const double elapsed = seconds_since(start_);
  // next_draw_ starts at 1.0, so past this check elapsed is at least 1 and the divisions by it
  // below never meet zero.
  if (elapsed < next_draw_) return;
  next_draw_ = elapsed + 0.25;
  const double megabytes = static_cast<double>(bytes_read) / 1e6;
  char line[160];
  int size;
  const auto seconds = static_cast<unsigned long>(elapsed);
  if (total_bytes_ > 0) {
    size = std::snprintf(line, sizeof line,
                         "\r\033[Kwordids: %.1f of %.1f MB (%.0f%%), %.1f MB/s, %zu words, %lu:%02lu",
                         megabytes, static_cast<double>(total_bytes_) / 1e6,
                         100.0 * static_cast<double>(bytes_read) / static_cast<double>(total_bytes_),
                         megabytes / elapsed, words, seconds / 60, seconds % 60);
  } else {
    size = std::snprintf(line, sizeof line, "\r\033[Kwordids: %.1f MB, %.1f MB/s, %zu words, %lu:%02lu",
                         megabytes, megabytes / elapsed, words, seconds / 60, seconds % 60);
  }
  // snprintf() returns the length the whole text would need, so a cut line is sent as its 159
  // stored characters, without the NUL.
  if (size > 0)
    write_all(
        fd_, line,
        static_cast<std::size_t>(size) < sizeof line ? static_cast<std::size_t>(size) : sizeof line - 1);
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) write_all(fd_, "\r\033[K", 4);
  drawn_ = false;
  enabled_ = false;
}

}  // namespace wordids
