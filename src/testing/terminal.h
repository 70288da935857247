#pragma once

namespace wordids::testing {

// A pseudo-terminal: `line` is what a program writes to, `master` what the
// test reads from, without blocking. `columns` wide; `raw`, it passes line
// feeds on as they are, where a terminal would make them CR LF.
struct Terminal {
  explicit Terminal(unsigned short columns = 80, bool raw = false);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int master = -1;
  int line = -1;
};

}  // namespace wordids::testing
