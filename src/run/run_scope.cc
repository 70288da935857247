#include "run/run_scope.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "run/command_line.h"
#include "run/messages.h"

namespace wordids {

namespace {

// Written whole by the handler, which must not allocate.
char out_of_memory_message[64] = "wordids: out of memory\n";
int out_of_memory_length = 23;

[[noreturn]] void out_of_memory() {
  [[maybe_unused]] const ssize_t ignored =
      ::write(STDERR_FILENO, out_of_memory_message, static_cast<std::size_t>(out_of_memory_length));
  ::_exit(kExitFailure);
}

// Above this, glibc takes blocks from mmap(); a fixed threshold keeps every
// large block there, where realloc() grows it without a copy: glibc would
// otherwise raise the threshold as blocks are freed and move the
// vocabulary into the heap.
constexpr int kMmapThreshold = 256 * 1024;

}  // namespace

RunScope::RunScope(const char* program) {
  set_program_name(program);
  const int length = std::snprintf(out_of_memory_message, sizeof out_of_memory_message, "%s: out of memory\n", program);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof out_of_memory_message) out_of_memory_length = length;
  previous_ = std::set_new_handler(out_of_memory);
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // One arena: glibc would reserve 64 MiB of address space for each
  // thread's, which a limit on it (ulimit -v, as clusters set) counts; the
  // threads allocate seldom, reusing their chunks' memory.
  mallopt(M_ARENA_MAX, 1);
#endif
}

RunScope::~RunScope() { std::set_new_handler(previous_); }

void RunScope::ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace wordids
