#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace wordids {

// A status line on a terminal for runs that take a while: bytes read (of the
// total, when the input's size is known), MB/s, distinct words so far and the
// elapsed time. It appears only when the output is a terminal, from a second
// after the start, is redrawn a few times a second and is erased at the end,
// so scripts, whose standard error is no terminal, never see it.
class Progress {
 public:
  // Draws on `fd` if it is a terminal and `allowed`. `total_bytes` is 0
  // when unknown.
  Progress(int fd, std::uint64_t total_bytes, bool allowed = true);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Takes the state of the run; meant for every read of the input. Redraws
  // at most four times a second.
  void update(std::uint64_t bytes_read, std::size_t words) {
    if (enabled_) look(bytes_read, words);
  }

  // Erases the line, if one was drawn; nothing is drawn after.
  void finish();

 private:
  void look(std::uint64_t bytes_read, std::size_t words);

  int fd_;
  std::uint64_t total_bytes_;
  bool enabled_;
  bool drawn_ = false;
  timespec start_{};
  double next_draw_ = 1.0;  // seconds after the start
};

}  // namespace wordids
