// wordids-mpi for tests, in rounds of a few hundred bytes, so that every
// range takes many rounds and words straddle them: built with the limit of
// distinct words of a normal run; with room for only three, to test the
// limit without 2^31 of them; with reads that fail or find the input cut
// where a test asks (testing/failing_reads.cc), and counting its pwrite()
// calls.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "distributed_run.h"

#if defined(WORDIDS_FAILING_READS)
// With WORDIDS_TEST_COUNT_WRITES set, each rank says at its end how many
// pwrite() calls it made: writing goes out in blocks, not a call a line.
extern "C" ssize_t __real_pwrite(int fd, const void* buffer, size_t size, off_t offset);

namespace {
unsigned long long pwrite_calls = 0;
}

extern "C" ssize_t __wrap_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  ++pwrite_calls;
  return __real_pwrite(fd, buffer, size, offset);
}

static void report_pwrite_calls() {
  if (std::getenv("WORDIDS_TEST_COUNT_WRITES") != nullptr) std::fprintf(stderr, "pwrite calls: %llu\n", pwrite_calls);
}
#endif

int main(int argc, char** argv) {
#if defined(WORDIDS_FAILING_READS)
  std::atexit(report_pwrite_calls);
#endif
  // Slices of a hundred bytes, rounds of a few: many in every range, words
  // in many; a few known words, so that most words are sent again.
  return wordids::mpi::run_distributed(
      argc, argv,
      {.max_words = WORDIDS_MAX_WORDS, .slice_bytes = 100, .round_words = 40, .max_round_bytes = 1000, .known_words = 8});
}
