#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run/file_set.h"

namespace wordids {

// The inputs of a run named in a file list (--files0-from): the names one
// after another, each ended by a NUL byte (the last may lack it), as
// `find -print0` writes them. A name is any bytes but NUL, a line feed
// among them; "-" is the standard input, unless the list itself is.
class InputList {
 public:
  // Reads the names from `list` (the run's input). False after a message:
  // the list cannot be read, or holds an empty name, or "-" when it is
  // the standard input itself.
  bool read(const RunFile& list);

  // Checks, before any output is emptied, that every name can be opened
  // for reading (without waiting for a FIFO's writer) and is neither a
  // directory, nor the list itself when that is a pipe (the standard input
  // under any name), nor one of `outputs`: false after "Error opening
  // Files" and a line for each name that fails.
  bool check(const std::vector<RunFile*>& outputs) const;

  const std::vector<std::string>& names() const { return names_; }
  // The bytes the listed regular files hold, for the progress line.
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<std::string> names_;
  bool list_is_standard_input_ = false;
  const char* list_role_ = "";
  std::string list_path_;
  struct stat list_st_ {};
  mutable std::uint64_t bytes_ = 0;
};

}  // namespace wordids
