// wordids-mpi for tests, in rounds of a few hundred bytes, so that every
// range takes many rounds and words straddle them: built with the limit of
// distinct words of a normal run; with room for only three, to test the
// limit without 2^31 of them; with every pread() at or past the offset in
// WORDIDS_TEST_FAIL_READS_AT failing with EIO, to test a read error on some
// ranks' ranges, cutting the input at WORDIDS_TEST_TRUNCATE_AT, and
// counting its pwrite() calls.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "distributed_run.h"

#if defined(WORDIDS_FAILING_READS)
extern "C" ssize_t __real_pread(int fd, void* buffer, size_t size, off_t offset);

extern "C" ssize_t __wrap_pread(int fd, void* buffer, size_t size, off_t offset) {
  // A file cut to WORDIDS_TEST_TRUNCATE_AT bytes by the first read past
  // them: an input that shrinks while it is read, at a known place.
  static const char* const truncate_at = std::getenv("WORDIDS_TEST_TRUNCATE_AT");
  if (truncate_at != nullptr && offset + static_cast<off_t>(size) > std::atoll(truncate_at)) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    [[maybe_unused]] const int ignored = ::truncate(path, std::atoll(truncate_at));
  }
  static const char* const fail_at = std::getenv("WORDIDS_TEST_FAIL_READS_AT");
  if (fail_at != nullptr && offset + static_cast<off_t>(size) > std::atoll(fail_at)) {
    errno = EIO;
    return -1;
  }
  return __real_pread(fd, buffer, size, offset);
}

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
