#include "distributed_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "chunk_source.h"
#include "command_line.h"
#include "communicator.h"
#include "conversion.h"
#include "file_set.h"
#include "id_text.h"
#include "messages.h"
#include "output_file.h"
#include "parallel_conversion.h"
#include "progress.h"
#include "stop_reason.h"
#include "word_counts.h"
#include "word_exchange.h"
#include "word_hash.h"

namespace wordids::mpi {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

[[noreturn]] void out_of_memory() {
  static constexpr char kMessage[] = "wordids-mpi: out of memory\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitFailure);
}

// A file of this rank's own for the ID text of its range in local ids, in
// the ID file's directory, which has room for the ID file; elsewhere if
// that fails. Nothing of it is left on disk.
int scratch_file_near(const char* path) {
  std::string directory = path;
  const std::size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::FILE* file = std::tmpfile();
  return file == nullptr ? -1 : ::dup(::fileno(file));
}

// What stopped a rank, packed to travel: the kind, the output, the errno.
std::uint64_t pack(const StopReason::State& state) {
  return (std::uint64_t{static_cast<std::uint8_t>(state.kind)} << 40) |
         (std::uint64_t{static_cast<std::uint8_t>(state.output)} << 32) |
         static_cast<std::uint32_t>(state.error);
}
StopReason::State unpack(std::uint64_t packed) {
  StopReason::State state;
  state.kind = static_cast<StopReason::Kind>(packed >> 40);
  state.output = static_cast<int>((packed >> 32) & 0xFF);
  state.error = static_cast<int>(packed & 0xFFFFFFFF);
  return state;
}

// Reports on rank 0 the first rank's reason to stop, if any rank has one;
// true when all go on.
bool all_go_on(const Communicator& ranks, const StopReason& stop, FileSet& files) {
  const std::vector<std::uint64_t> states = ranks.gather_all(pack(stop.state()));
  for (std::size_t r = 0; r < states.size(); ++r) {
    const StopReason::State state = unpack(states[r]);
    if (state.kind == StopReason::Kind::kNone) continue;
    if (ranks.rank() == 0) {
      const RunFile& input = files.input();
      if (state.kind == StopReason::Kind::kWriteError) {
        const RunFile& output = files.output(state.output);
        complain("error writing %s %s: %s", output.role, quote(output.path).c_str(),
                 std::strerror(state.error));
      } else if (state.kind == StopReason::Kind::kInputShrank) {
        complain("%s %s shrank while it was read", input.role, quote(input.path).c_str());
      } else {
        complain("error reading %s %s: %s", input.role, quote(input.path).c_str(),
                 std::strerror(state.error));
      }
    }
    return false;
  }
  return true;
}

// Rewrites the ID text of local ids in `scratch` with the WordIds into
// `out`, up to the first token of local word `stop_at` (kNone: to the end).
void rewrite_ids(int scratch, const std::vector<std::uint64_t>& global, std::uint64_t stop_at,
                 OutputFile& out, StopReason& stop) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::string block(kBlock, '\0');
  std::uint64_t at = 0;
  std::uint64_t number = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::pread(scratch, block.data(), kBlock, static_cast<off_t>(at));
    if (got < 0) {
      stop.set(StopReason::Kind::kWriteError, errno, FileSet::kIds);
      return;
    }
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
    char* p = out.reserve(OutputFile::kBufferSize);
    char* const end = p + OutputFile::kBufferSize - id_text::kMaxEntrySize;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = block[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        in_number = true;
        continue;
      }
      if (in_number) {
        if (number == stop_at) {
          out.commit(p);
          return;
        }
        p = id_text::format_id(p, static_cast<WordId>(global[number]));
        in_number = false;
        number = 0;
      }
      if (c == id_text::kLineEnd) *p++ = id_text::kLineEnd;
      if (p >= end) {
        out.commit(p);
        p = out.reserve(OutputFile::kBufferSize);
      }
    }
    out.commit(p);
  }
  if (in_number && number != stop_at) {
    char* p = out.reserve(id_text::kMaxIdSize);
    out.commit(id_text::format_id(p, static_cast<WordId>(global[number])));
  }
}

int usage_error(const Communicator& ranks, const std::string& error) {
  if (ranks.rank() == 0) {
    complain("%s", error.c_str());
    std::fputs("Usage: wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n", stderr);
    std::fputs("Try 'wordids-mpi --help' for more information.\n", stderr);
  }
  return kExitUsage;
}

constexpr const char* kMpiHelp =
    "Usage: mpirun -n N wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "Convert INPUT as wordids does, on the N ranks of an MPI run, each rank its\n"
    "own byte range of INPUT: the files are byte for byte those of wordids with\n"
    "the same options. INPUT must be a regular file that every rank can read,\n"
    "and the outputs regular files that every rank can write (a file system all\n"
    "the nodes share). No rank holds the whole vocabulary.\n"
    "\n"
    "Options are those of wordids: -T N (threads on each rank), --lines,\n"
    "--counts=FILE, --no-progress (there is no status line), --verbose (a line\n"
    "for each rank: its range, its words, the bytes it sent), --help, --version.\n"
    "\n"
    "Exit status: as wordids, on every rank.\n"
    "Full documentation: man wordids-mpi\n";

}  // namespace

int run_distributed(int argc, char** argv, std::size_t max_words) {
  Communicator ranks(argc, argv);
  const bool lead = ranks.rank() == 0;
  set_program_name("wordids-mpi");
  ::signal(SIGXFSZ, SIG_IGN);
  open_closed_standard_descriptors();

  const CommandLine command_line = parse_command_line(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      if (lead) std::fputs(kMpiHelp, stdout);
      return kExitSuccess;
    case CommandLine::Action::kVersion:
      if (lead) std::printf("wordids-mpi%s", kVersion + std::strlen("wordids"));
      return kExitSuccess;
    case CommandLine::Action::kUsageError:
      return usage_error(ranks, command_line.error);
    case CommandLine::Action::kRun:
      break;
  }
  const Options& options = command_line.options;
  std::set_new_handler(out_of_memory);
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  // Rank 0 opens and checks every file as wordids does, without emptying
  // the outputs; then the others open them; only when all could are the
  // outputs emptied.
  FileSet files(options.input, options.ids, options.vocabulary, options.counts);
  std::uint64_t ok = 1;
  if (lead) {
    ok = files.open(false) ? 1 : 0;
    if (ok != 0) {
      std::optional<std::string> problem;
      if (!files.input().is_regular() || files.input().standard >= 0) {
        problem = std::string("input file ") + quote(files.input().path) +
                  " must be a regular file that every rank can read";
      }
      for (const RunFile* output : files.outputs()) {
        if (!problem && (!output->is_regular() || output->standard >= 0)) {
          problem = std::string(output->role) + " " + quote(output->path) +
                    " must be a regular file that every rank can write";
        }
      }
      if (problem) {
        std::fputs("Error opening Files\n", stderr);
        complain("%s", problem->c_str());
        files.remove_created();
        ok = 0;
      }
    }
  }
  if (ranks.broadcast(ok) == 0) return kExitFailure;

  // The others open the same paths.
  const std::uint64_t input_size = ranks.broadcast(files.input_size());
  const std::uint64_t input_time =
      ranks.broadcast(lead ? static_cast<std::uint64_t>(files.input().st.st_mtim.tv_sec) * 1'000'000'000u +
                                 static_cast<std::uint64_t>(files.input().st.st_mtim.tv_nsec)
                           : 0);
  int input_fd = lead ? files.input().fd : -1;
  std::vector<int> output_fds(FileSet::kMaxOutputs, -1);
  std::uint64_t failure = 0;  // (1 + index of the file) << 32 | errno
  if (lead) {
    for (int i = 0; i < FileSet::kMaxOutputs; ++i)
      output_fds[static_cast<std::size_t>(i)] = files.output(i).fd;
  } else {
    input_fd = ::open(options.input, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (input_fd < 0 || ::fstat(input_fd, &st) != 0) {
      failure = (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(errno);
    } else if (static_cast<std::uint64_t>(st.st_size) != input_size ||
               static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) !=
                   input_time) {
      failure = (std::uint64_t{1} << 32) | ESTALE;  // another file than rank 0's
    }
    for (int i = 0; i < FileSet::kMaxOutputs && failure == 0; ++i) {
      if (!files.has_output(i)) continue;
      const int fd = ::open(files.output(i).path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0)
        failure = (std::uint64_t{2 + static_cast<unsigned>(i)} << 32) | static_cast<std::uint32_t>(errno);
      output_fds[static_cast<std::size_t>(i)] = fd;
    }
  }
  const std::vector<std::uint64_t> failures = ranks.gather_all(failure);
  for (std::size_t r = 0; r < failures.size(); ++r) {
    if (failures[r] == 0) continue;
    if (lead) {
      const std::size_t which = failures[r] >> 32;
      const RunFile& file = which == 1 ? files.input() : files.output(static_cast<int>(which - 2));
      std::fputs("Error opening Files\n", stderr);
      complain("cannot open %s %s on rank %zu: %s", file.role, quote(file.path).c_str(), r,
               std::strerror(static_cast<int>(failures[r] & 0xFFFFFFFF)));
      files.remove_created();
    }
    return kExitFailure;
  }
  if (ranks.broadcast(lead ? (files.empty_outputs() ? 1 : 0) : 1) == 0) return kExitFailure;

  // The time each phase takes, for --verbose.
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double phase_start = now();
  double converting = 0;
  double exchanging = 0;

  // Pass 1: this rank's byte range, converted with local ids into a
  // scratch file, its words in a vocabulary of its own, counted.
  const std::uint64_t seed = ranks.broadcast(WordHash::random_seed());
  StopReason stop;
  const auto rank_count = static_cast<std::uint64_t>(ranks.size());
  const ChunkSource whole({.fd = input_fd, .size = input_size}, (input_size + rank_count - 1) / rank_count);
  const ChunkSource::Range range = input_size == 0
                                       ? ChunkSource::Range{0, 0}
                                       : whole.range_of(static_cast<std::uint64_t>(ranks.rank()), stop);
  // The limit of ids is for the whole input: a word past it here may have
  // come in an earlier range, so the range's vocabulary takes every word it
  // can hold, and the limit is applied to the ids agreed on below.
  Vocabulary vocabulary(Vocabulary::kMaxWords, seed);
  WordCounts counts;
  const int scratch = scratch_file_near(options.ids);
  if (scratch < 0) stop.set(StopReason::Kind::kWriteError, errno, FileSet::kIds);
  if (!stop.stopped() && range.end > range.begin) {
    OutputFile scratch_file(::dup(scratch), &stop, FileSet::kIds);
    IdOutput scratch_out{scratch_file};
    ConversionSettings settings;
    settings.threads = options.threads;
    settings.lines = options.lines;
    // The one-thread path reads the range with pread, the chunked path
    // cuts it into chunks of its own.
    const TokenReader::Source source{.fd = input_fd,
                                     .positioned = true,
                                     .offset = range.begin,
                                     .size = range.end - range.begin,
                                     .range = true,
                                     .starts_input = ranks.rank() == 0};
    convert_ids(source, scratch_out, vocabulary, &counts, stop, settings);
    scratch_file.close();
  }
  // A range of more distinct words than there are ids (2^31 - 1): the whole
  // input has more too. The ID file then ends with this range's text, which
  // stops at its first word past the limit: as wordids' would, unless that
  // word came in an earlier range too, for runs of that size.
  const bool range_full = stop.state().kind == StopReason::Kind::kVocabularyFull;
  const std::vector<std::uint64_t> ranges_full = ranks.gather_all(range_full ? 1 : 0);
  std::size_t first_full_range = ranges_full.size();
  for (std::size_t r = 0; r < ranges_full.size() && first_full_range == ranges_full.size(); ++r) {
    if (ranges_full[r] != 0) first_full_range = r;
  }
  StopReason failed;
  if (stop.state().kind != StopReason::Kind::kVocabularyFull && stop.stopped()) {
    const StopReason::State state = stop.state();
    failed.set(state.kind, state.error, state.output, state.bytes);
  }
  if (!all_go_on(ranks, failed, files)) return kExitFailure;

  converting = now() - phase_start;
  phase_start = now();

  // The ids of the whole input.
  WordExchange exchange;
  if (!exchange.run(ranks, vocabulary, counts)) {
    if (lead) complain("too many words to exchange between the ranks at once: use more ranks");
    return kExitFailure;
  }
  exchanging = now() - phase_start;
  phase_start = now();
  const std::vector<std::uint64_t>& global = exchange.global_ids();
  const std::uint64_t first = exchange.first_new_id();
  const std::uint64_t added = exchange.new_words().size();
  const bool full = exchange.total_words() > max_words || first_full_range < ranges_full.size();
  // With a full vocabulary, the ID file holds the ids before the first
  // token of the word that found no id: this rank's text in full, up to
  // that token, or none of it.
  std::uint64_t stop_at = kNone;
  bool write_ids = true;
  if (full && first + added > max_words) {
    if (first <= max_words) {
      stop_at = exchange.new_words()[max_words - first];
    } else {
      write_ids = false;
    }
  } else if (full && static_cast<std::size_t>(ranks.rank()) > first_full_range) {
    write_ids = false;
  }

  // Pass 2: the text again, with the WordIds, at this rank's place in the
  // ID file; the vocabulary file and the counts file get this rank's new
  // words, at theirs.
  const auto id_text_size = [](std::uint64_t id) { return id_text::id_size(static_cast<WordId>(id)); };
  std::uint64_t id_bytes = static_cast<std::uint64_t>(::lseek(scratch, 0, SEEK_END));
  for (std::size_t w = 0; w < global.size(); ++w) {
    id_bytes += counts[static_cast<WordId>(w)] * id_text_size(global[w]);
    id_bytes -= counts[static_cast<WordId>(w)] * id_text_size(w);
  }
  const std::uint64_t id_offset = ranks.exclusive_sum(id_bytes);
  StopReason written;
  {
    OutputFile ids(::dup(output_fds[FileSet::kIds]), &written, FileSet::kIds);
    ids.write_at(id_offset);
    if (write_ids) rewrite_ids(scratch, global, stop_at, ids, written);
    ids.close();
  }
  ::close(scratch);
  if (!full) {
    std::uint64_t vocabulary_bytes = 0;
    for (const std::uint32_t w : exchange.new_words())
      vocabulary_bytes += vocabulary.word(static_cast<WordId>(w)).size() + 1;
    const std::uint64_t vocabulary_offset = ranks.exclusive_sum(vocabulary_bytes);
    OutputFile out(::dup(output_fds[FileSet::kVocabulary]), &written, FileSet::kVocabulary);
    out.write_at(vocabulary_offset);
    for (const std::uint32_t w : exchange.new_words()) {
      out.write(vocabulary.word(static_cast<WordId>(w)));
      out.write("\n");
    }
    out.close();
    if (options.counts != nullptr) {
      std::uint64_t count_bytes = 0;
      char digits[24];
      for (const std::uint64_t total : exchange.new_word_totals()) {
        count_bytes += static_cast<std::uint64_t>(std::to_chars(digits, digits + 24, total).ptr - digits) + 1;
      }
      const std::uint64_t count_offset = ranks.exclusive_sum(count_bytes);
      OutputFile counts_out(::dup(output_fds[FileSet::kCounts]), &written, FileSet::kCounts);
      counts_out.write_at(count_offset);
      for (const std::uint64_t total : exchange.new_word_totals()) {
        char* p = counts_out.reserve(24);
        p = std::to_chars(p, p + 20, total).ptr;
        *p++ = '\n';
        counts_out.commit(p);
      }
      counts_out.close();
    }
  }
  for (const int fd : output_fds) {
    if (fd >= 0 && !lead) ::close(fd);
  }
  if (!lead) ::close(input_fd);
  const double writing = now() - phase_start;
  if (options.verbose) {
    // In rank order, from rank 0, so that the lines do not mix; times in
    // milliseconds.
    const auto ms = [](double seconds) { return static_cast<std::uint64_t>(seconds * 1000); };
    const std::vector<std::uint64_t> converted = ranks.gather_all(ms(converting));
    const std::vector<std::uint64_t> exchanged = ranks.gather_all(ms(exchanging));
    const std::vector<std::uint64_t> wrote = ranks.gather_all(ms(writing));
    const std::vector<std::uint64_t> begins = ranks.gather_all(range.begin);
    const std::vector<std::uint64_t> ends = ranks.gather_all(range.end);
    const std::vector<std::uint64_t> distinct = ranks.gather_all(vocabulary.size());
    const std::vector<std::uint64_t> news = ranks.gather_all(added);
    const std::vector<std::uint64_t> sent = ranks.gather_all(exchange.bytes_sent());
    for (std::size_t r = 0; lead && r < begins.size(); ++r) {
      complain(
          "rank %zu: bytes %s to %s, %s distinct words, %s new, %s bytes sent to other ranks; "
          "converting %.2f s, exchanging %.2f s, writing %.2f s",
          r, Progress::grouped(begins[r]).c_str(), Progress::grouped(ends[r]).c_str(),
          Progress::grouped(distinct[r]).c_str(), Progress::grouped(news[r]).c_str(),
          Progress::grouped(sent[r]).c_str(), static_cast<double>(converted[r]) / 1000,
          static_cast<double>(exchanged[r]) / 1000, static_cast<double>(wrote[r]) / 1000);
    }
  }
  if (!all_go_on(ranks, written, files)) return kExitFailure;
  if (full) {
    if (lead) {
      complain("too many distinct words in %s %s: the limit is %zu", files.input().role,
               quote(files.input().path).c_str(), max_words);
    }
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace wordids::mpi
