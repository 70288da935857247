/*
 * Turns a command line into one conversion run and an exit status. Help, version and usage errors
 * are answered before any file is opened. Otherwise the input and outputs are opened as a set, the
 * output descriptors move into writers, and the conversion runs between them. The writers and the
 * conversion share one stop reason, which is turned into a message and a status only after the
 * outputs are closed.
 */
#include "driver.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "command_line.h"
#include "conversion.h"
#include "file_set.h"
#include "messages.h"
#include "output_file.h"
#include "progress.h"

namespace wordids {

namespace {

// Runs when memory is exhausted, so it avoids anything that might allocate: a fixed message goes
// out through write(), without its terminating NUL, and _exit() skips destructors and stdio
// flushing.
[[noreturn]] void out_of_memory() {
  static constexpr char kMessage[] = "wordids: out of memory\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitFailure);
}

// Installs the out-of-memory handler for the run and restores the old one.
class NewHandlerScope {
 public:
  // set_new_handler() returns the handler it replaces, which the destructor puts back.
  NewHandlerScope() : previous_(std::set_new_handler(out_of_memory)) {}
  ~NewHandlerScope() { std::set_new_handler(previous_); }
  NewHandlerScope(const NewHandlerScope&) = delete;
  NewHandlerScope& operator=(const NewHandlerScope&) = delete;

 private:
  std::new_handler previous_;
};

int print_to_stdout(const char* text) {
  // stdout may be buffered, so a full disk can show up only at the flush; without that check the
  // run would report success.
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    complain("error writing standard output: %s", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

int usage_error(const std::string& error) {
  complain("%s", error.c_str());
  std::fputs(kUsage, stderr);
  std::fputs("Try 'wordids --help' for more information.\n", stderr);
  return kExitUsage;
}

// The message for a run that stopped, and its status.
int report(const StopReason::State& stop, FileSet& files, std::size_t max_words) {
  const RunFile& input = files.input();
  switch (stop.kind) {
    case StopReason::Kind::kNone:
      return kExitSuccess;
    case StopReason::Kind::kReadError:
      complain("error reading %s %s: %s", input.role, quote(input.path).c_str(), std::strerror(stop.error));
      break;
    // The total counts from where reading starts: a 100-byte file entered at offset 40 is reported
    // against 60 bytes.
    case StopReason::Kind::kInputShrank:
      complain("%s %s shrank while it was read: %llu of %llu bytes", input.role, quote(input.path).c_str(),
               static_cast<unsigned long long>(stop.bytes),
               static_cast<unsigned long long>(files.input_size()));
      break;
    case StopReason::Kind::kWriteError: {
      // The index is the one given to the OutputFile in run(), so those arguments must stay in
      // step with the FileSet constants.
      const RunFile& output = files.output(stop.output);
      complain("error writing %s %s: %s", output.role, quote(output.path).c_str(), std::strerror(stop.error));
      break;
    }
    case StopReason::Kind::kVocabularyFull:
      complain("too many distinct words in %s %s: the limit is %zu", input.role, quote(input.path).c_str(),
               max_words);
      break;
  }
  return kExitFailure;
}

}  // namespace

int run(int argc, char** argv, std::size_t max_words) {
  // A file size limit makes a write fail with EFBIG, reported like a full
  // disk, instead of killing the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  // Must precede every open, or a file of the run could get descriptor 0, 1 or 2.
  open_closed_standard_descriptors();

  const CommandLine command_line = parse_command_line(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      return print_to_stdout(kHelp);
    case CommandLine::Action::kVersion:
      return print_to_stdout(kVersion);
    case CommandLine::Action::kUsageError:
      return usage_error(command_line.error);
    case CommandLine::Action::kRun:
      break;
  }
  const Options& options = command_line.options;

  const NewHandlerScope new_handler;
#if defined(__GLIBC__)
  // A fixed threshold keeps every large block in mmap(), where realloc()
  // grows it without a copy; glibc would otherwise raise the threshold as
  // blocks are freed and move the vocabulary into the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  FileSet files(options.input, options.ids, options.vocabulary, options.counts);
  // open() has already printed the causes.
  if (!files.open()) return kExitFailure;

  // The status line shares a terminal with nothing the run writes.
  const bool show_progress = options.progress && !files.output_on_terminal();
  // Declared before the writers, which keep its address, so that it is destroyed after them.
  StopReason stop;
  // From here the writer holds the descriptor instead of `files`, which still has the path and
  // role that report() needs.
  OutputFile ids(FileSet::release(files.output(FileSet::kIds)), &stop, FileSet::kIds);
  OutputFile vocabulary(FileSet::release(files.output(FileSet::kVocabulary)), &stop, FileSet::kVocabulary);
  std::optional<OutputFile> counts;
  if (options.counts != nullptr)
    counts.emplace(FileSet::release(files.output(FileSet::kCounts)), &stop, FileSet::kCounts);
  const RunFile& input = files.input();
  // A regular file of size 0 is passed as unknown size, since some, such as those under /proc,
  // report 0 yet have contents.
  const bool sized = input.is_regular() && files.input_size() > 0;
  const TokenReader::Source source{.fd = input.fd,
                                   .offset = files.input_offset(),
                                   .size = sized ? files.input_size() : TokenReader::kUnknownSize};
  Progress progress(STDERR_FILENO, input.is_regular() ? files.input_size() : 0, show_progress);
  ConversionSettings settings;
  settings.threads = options.threads;
  settings.lines = options.lines;
  settings.max_words = max_words;
  settings.progress = &progress;
  convert(source, ids, vocabulary, counts ? &*counts : nullptr, stop, settings);
  // Closing comes before `stop` is examined, so that an error recorded by then still decides the
  // status.
  ids.close();
  vocabulary.close();
  if (counts) counts->close();
  progress.finish(!stop.stopped());
  if (options.verbose && !stop.stopped() && !progress.summarized())
    complain("%s", progress.summary().c_str());
  return report(stop.state(), files, max_words);
}

}  // namespace wordids
