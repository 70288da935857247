/*
 * Shows a one-line status on a terminal and replaces it in place: look() redraws it at most about
 * four times a second, and finish() erases it and, after a success, leaves a summary in its place.
 * Times come from a monotonic clock started in the constructor, and speeds are averages since
 * then, not recent rates. Lines are held to one column less than the terminal's width. Whether a
 * status was ever drawn decides if finish() prints at all.
 */
#include "conversion/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace wordids {

namespace {

// The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8 =
// 1.2.
double seconds_since(const timespec& start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A write may take only part of the data, so the loop goes on from where it ended.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return;  // a status line is not worth an error
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Decimal megabytes without the unit: 2340000 gives "2.3".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

Progress::Progress(int fd, std::uint64_t total_bytes, bool allowed)
    : fd_(fd), total_bytes_(total_bytes), enabled_(allowed && ::isatty(fd) == 1) {
  ::clock_gettime(CLOCK_MONOTONIC, &start_);
}

std::string Progress::grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// Fractions of a second are dropped: 65.9 gives "1:05", and 3725 gives "1:02:05".
std::string Progress::duration(double seconds) {
  const auto total = static_cast<unsigned long>(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
  }
  return text;
}

// Asked again for each line, so a resized window is followed. The result is at least 1, so callers
// can subtract one column without wrapping.
std::size_t Progress::width() const {
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Progress::draw(const std::string& line) const {
  // A line one column short of the width never wraps, whatever the
  // terminal does with its last column.
  const std::size_t room = width() - 1;
  std::string shown = "\r\033[K";
  // look() fits only the optional fields to the width, so a long head may still need cutting here.
  shown.append(line, 0, line.size() < room ? line.size() : room);
  write_all(fd_, shown.data(), shown.size());
}

void Progress::look(std::uint64_t bytes_read, std::uint64_t words, std::size_t distinct) {
  const double elapsed = seconds_since(start_);
  if (elapsed < next_draw_) return;
  // Counted from now, not from the time that was due, so a late call is not followed by a burst of
  // redraws.
  next_draw_ = elapsed + 0.25;
  const double rate = static_cast<double>(bytes_read) / 1e6 / elapsed;

  // The fields in order of worth: the line takes as many as the width holds.
  std::string head = "wordids: " + megabytes(bytes_read);
  if (total_bytes_ > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%%",
                  100.0 * static_cast<double>(bytes_read) / static_cast<double>(total_bytes_));
    head += " of " + megabytes(total_bytes_) + " MB (" + percent + ")";
  } else {
    head += " MB";
  }
  // The fields in the order shown; they are taken in order of worth, as
  // many as the width holds: the time left, the distinct words, the words,
  // the speed, the time taken.
  struct Field {
    std::string text;
    int worth;
  };
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f MB/s", rate);
  Field fields[] = {{grouped(distinct) + " distinct", 2},
                    {grouped(words) + " words", 3},
                    {speed, 4},
                    {duration(elapsed), 5},
                    {"", 1}};
  // These checks keep the division from a zero divisor and the unsigned subtraction from wrapping
  // when more was read than the stated total. With 20 of 80 MB read in 10 s, 10 * 60 / 20 gives
  // "0:30 left".
  if (total_bytes_ > 0 && bytes_read > 0 && bytes_read < total_bytes_) {
    const double left =
        elapsed * static_cast<double>(total_bytes_ - bytes_read) / static_cast<double>(bytes_read);
    fields[4].text = duration(left) + " left";
  }
  const std::size_t room = width() - 1;
  std::size_t used = head.size();
  bool shown[5] = {};
  for (int worth = 1; worth <= 5; ++worth) {
    for (std::size_t i = 0; i < 5; ++i) {
      if (fields[i].worth != worth || fields[i].text.empty()) continue;
      // The 2 is for the ", " before a field. One that does not fit is passed over, and a shorter
      // one of less worth may still go in: with room for 39 and a head of 16, "1,000 distinct"
      // makes 32, "50,000 words" would make 46, but "0:04" makes 38.
      if (used + 2 + fields[i].text.size() <= room) {
        shown[i] = true;
        used += 2 + fields[i].text.size();
      }
    }
  }
  std::string line = head;
  for (std::size_t i = 0; i < 5; ++i) {
    if (shown[i]) line += ", " + fields[i].text;
  }
  draw(line);
  drawn_ = true;
}

void Progress::finish(bool succeeded) {
  if (drawn_) {
    write_all(fd_, "\r\033[K", 4);
    if (succeeded) {
      std::string line = "wordids: " + summary();
      const std::size_t room = width() - 1;
      // Cut before the newline is added, so the newline is never lost.
      if (line.size() > room) line.resize(room);
      line += '\n';
      write_all(fd_, line.data(), line.size());
    }
  }
  // Must come before drawn_ is cleared, as it records whether the summary was printed.
  summarized_ = drawn_ && succeeded;
  drawn_ = false;
  enabled_ = false;
}

std::string Progress::summary() const {
  const double elapsed = seconds_since(start_);
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f MB/s", static_cast<double>(bytes_) / 1e6 / elapsed);
  return megabytes(bytes_) + " MB, " + grouped(words_) + " words, " + grouped(distinct_) + " distinct, " +
         duration(elapsed) + ", " + speed;
}

}  // namespace wordids
