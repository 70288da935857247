#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace wordids {

// A status line on a terminal for runs that take a while: the bytes read
// (of the total, when the input's size is known), the words read and the
// distinct words so far, MB/s, the time taken and, when the size is known,
// the time left. It appears only on a terminal, from a second after the
// start, is redrawn a few times a second, always fits the terminal's width
// (read again at every redraw, so that it follows a resize), and is erased
// at the end; a run that showed it leaves a summary line in its place when
// it succeeds. Scripts, whose standard error is no terminal, see nothing.
class Progress {
 public:
  // Draws on `fd` if it is a terminal and `allowed`. `total_bytes` is 0
  // when unknown.
  Progress(int fd, std::uint64_t total_bytes, bool allowed = true);
  ~Progress() { finish(false); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Takes the state of the run: bytes read, words (kept tokens) read,
  // distinct words. Meant for every read of the input; redraws at most four
  // times a second.
  void update(std::uint64_t bytes_read, std::uint64_t words, std::size_t distinct) {
    bytes_ = bytes_read;
    words_ = words;
    distinct_ = distinct;
    if (enabled_) look(bytes_read, words, distinct);
  }

  // Erases the line, if one was drawn, and with `succeeded` leaves the
  // summary of the run in its place; nothing is drawn after.
  void finish(bool succeeded);

  // What the run did: its size, words, distinct words, time and speed, as
  // the summary line says it; whether that line was left on the terminal.
  std::string summary() const;
  bool summarized() const { return summarized_; }

  // Numbers as people read them: 1,234,567.
  static std::string grouped(std::uint64_t n);
  // A duration: m:ss, or h:mm:ss past the first hour.
  static std::string duration(double seconds);

 private:
  void look(std::uint64_t bytes_read, std::uint64_t words, std::size_t distinct);
  // The terminal's width, or 80 when it does not say.
  std::size_t width() const;
  void draw(const std::string& line) const;

  int fd_;
  std::uint64_t total_bytes_;
  bool enabled_;
  bool drawn_ = false;
  bool summarized_ = false;
  timespec start_{};
  double next_draw_ = 1.0;  // seconds after the start
  // The last state seen, for the summary.
  std::uint64_t bytes_ = 0;
  std::uint64_t words_ = 0;
  std::size_t distinct_ = 0;
};

}  // namespace wordids
