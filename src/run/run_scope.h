#pragma once

#include <new>

namespace wordids {

// What every program of the project (wordids, wordids-mpi) sets up for a
// run and gives back after it: the name its messages begin with; running
// out of memory as a one-line message and status 1, not an exception
// nobody catches; large blocks kept in mmap(), where realloc() grows them
// without a copy.
class RunScope {
 public:
  explicit RunScope(const char* program);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // A file size limit (ulimit -f) makes a write fail with EFBIG, reported
  // like a full disk, instead of killing the process without a word. Before
  // anything that may write, MPI's start-up included.
  static void ignore_file_size_signal();

 private:
  std::new_handler previous_;
};

}  // namespace wordids
