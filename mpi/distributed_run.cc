#include "distributed_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>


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
#include "read_fully.h"
#include "run_report.h"
#include "run_scope.h"
#include "stop_reason.h"
#include "word_counts.h"
#include "first_appearances.h"
#include "word_owners.h"
#include "vocabulary_file.h"
#include "word_hash.h"

namespace wordids::mpi {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Blocks of at most this size come from malloc's heap (see below).
constexpr int kRoundBufferLimit = 16 << 20;
// Where a read error is, beyond the input and the starting vocabulary: the
// scratch files beside the ID file.
constexpr int kScratch = FileSet::kMaxOutputs;

// A file of this rank's own, in the ID file's directory, which has room
// for the ID file; elsewhere if that fails. Nothing of it is left on disk.
int scratch_file_near(const char* path) {
  std::string directory = path;
  const std::size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return -1;
  const int copy = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
  std::fclose(file);
  return copy;
}

// What a rank keeps of its rounds between the passes, on disk: each token
// as its word's local id in its round (32 bits) and each line end as the
// number of tokens before it (64 bits), as the u32 ID file and the offsets
// file hold them; where each word of a round is held, with its count
// (three 32-bit numbers a word); the words, a line each; once they are
// known, the ids of the words (64 bits a word, as the places).
struct Scratch {
  int tokens;
  int line_ends;
  int places;
  int words;
  int ids;
  explicit Scratch(const char* near)
      : tokens(scratch_file_near(near)),
        line_ends(scratch_file_near(near)),
        places(scratch_file_near(near)),
        words(scratch_file_near(near)),
        ids(scratch_file_near(near)) {}
  ~Scratch() {
    for (const int fd : {tokens, line_ends, places, words, ids}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool opened() const { return tokens >= 0 && line_ends >= 0 && places >= 0 && words >= 0 && ids >= 0; }
};

// A descriptor of its own on `fd`, for an OutputFile; when the system
// gives none (too many open files), the failure goes to `stop` as a write
// error of output `index`, and the OutputFile writes nothing.
int own_descriptor(int fd, StopReason& stop, int index) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) stop.set(StopReason::Kind::kWriteError, errno, index);
  return copy;
}

// One round of a rank's range: its bytes in the input, and where its parts
// are in the scratch files.
struct Round {
  std::uint64_t first_slice = 0;  // in the run's numbering
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t tokens_begin = 0;  // in tokens
  std::uint64_t tokens_end = 0;
  std::uint64_t line_ends_begin = 0;  // in line ends
  std::uint64_t line_ends_end = 0;
  std::uint64_t places_begin = 0;  // in words
  std::uint32_t words = 0;
  std::uint64_t words_begin = 0;
  std::uint64_t words_end = 0;
};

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
  const StopReason::State mine = stop.state();
  const std::vector<std::uint64_t> states = ranks.gather_all(pack(mine));
  const std::vector<std::uint64_t> bytes = ranks.gather_all(mine.bytes);
  for (std::size_t r = 0; r < states.size(); ++r) {
    const StopReason::State state = unpack(states[r]);
    if (state.kind == StopReason::Kind::kNone) continue;
    if (ranks.rank() == 0) {
      const bool reading = state.kind == StopReason::Kind::kReadError;
      if ((reading || state.kind == StopReason::Kind::kWriteError) && state.output == kScratch) {
        complain("error %s the scratch files of rank %zu beside %s %s: %s", reading ? "reading" : "writing", r,
                 files.output(FileSet::kIds).role, quote(files.output(FileSet::kIds).path).c_str(),
                 std::strerror(state.error));
      } else if (state.kind == StopReason::Kind::kInputShrank) {
        // The rank saw its range end early; the file tells how far it
        // reaches now.
        StopReason shrank;
        shrank.set(StopReason::Kind::kInputShrank, 0, 0, ~std::uint64_t{0});
        check_input_size(files, shrank);
        report_stop(shrank.state(), files, Vocabulary::kMaxWords);
      } else {
        StopReason::State whole = state;
        whole.bytes = bytes[r];
        report_stop(whole, files, Vocabulary::kMaxWords);
      }
    }
    return false;
  }
  return true;
}

// What a local word's tokens become in the ID file: its WordId, or nothing.
constexpr std::uint64_t kDropped = ~std::uint64_t{0} - 1;

// Reads 32- or 64-bit numbers `from` to `to` of a scratch file in order.
template <class T>
class ScratchReader {
 public:
  ScratchReader(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), next_(from), end_(to) {}
  bool done() const { return at_ == size_ && next_ == end_; }
  // The next number; false after a read error, with errno set.
  bool next(T& value) {
    if (at_ == size_ && !refill()) return false;
    value = buffer_[at_++];
    return true;
  }

 private:
  bool refill() {
    const std::uint64_t count = std::min<std::uint64_t>(kBuffer, end_ - next_);
    if (!read_exactly(fd_, reinterpret_cast<char*>(buffer_.get()), count * sizeof(T),
                      static_cast<std::int64_t>(next_ * sizeof(T)))) {
      return false;
    }
    next_ += count;
    size_ = static_cast<std::size_t>(count);
    at_ = 0;
    return true;
  }
  static constexpr std::size_t kBuffer = (std::size_t{1} << 20) / sizeof(T);
  int fd_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::unique_ptr<T[]> buffer_{new T[kBuffer]};
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

// Writes the ids of round `round` into `out`, in its format, with its line
// ends: each token's id is that of its local id in `ids`, and `entries`
// holds the same as ID text. Stops at the first token whose id is
// `refuse_from` or more, and returns true then. A read error on the scratch
// files goes to `stop`.
bool rewrite_round(const Scratch& scratch, const Round& round, const std::vector<std::uint64_t>& ids,
                   const std::vector<id_text::Entry>& entries, std::uint64_t refuse_from, IdOutput& out,
                   StopReason& stop) {
  ScratchReader<std::uint32_t> tokens(scratch.tokens, round.tokens_begin, round.tokens_end);
  ScratchReader<std::uint64_t> line_ends(scratch.line_ends, round.line_ends_begin, round.line_ends_end);
  const std::size_t width = out.width();
  OutputFile& file = out.ids;
  // The line ends before token `token` of the rank's tokens.
  std::uint64_t line_end = 0;
  bool have_line_end = false;
  char* p = file.reserve(OutputFile::kBufferSize);
  char* end = p + OutputFile::kBufferSize - 16;
  const auto room = [&] {
    if (p < end) return;
    file.commit(p);
    p = file.reserve(OutputFile::kBufferSize);
    end = p + OutputFile::kBufferSize - 16;
  };
  const auto put_line_ends = [&](std::uint64_t token) {
    for (;;) {
      if (!have_line_end) {
        if (line_ends.done()) return true;
        if (!line_ends.next(line_end)) return false;
        have_line_end = true;
      }
      if (line_end > token) return true;
      have_line_end = false;
      if (width == 0) *p++ = id_text::kLineEnd;
      // The offsets are a file of their own: the ID file's buffer stays.
      if (out.offsets != nullptr) out.record_line_end();
      room();
    }
  };
  const auto failed = [&] {
    file.commit(p);
    stop.set(StopReason::Kind::kReadError, errno, kScratch);
    return false;
  };
  for (std::uint64_t token = round.tokens_begin; token < round.tokens_end; ++token) {
    if (!put_line_ends(token)) return failed();
    std::uint32_t local = 0;
    if (!tokens.next(local)) return failed();
    const std::uint64_t id = ids[local];
    if (id >= refuse_from) {
      file.commit(p);
      return true;
    }
    if (id == kDropped) continue;
    if (width == 0) {
      std::memcpy(p, entries[local].bytes, 16);
      p += entries[local].size;
    } else {
      store_id(p, static_cast<std::uint32_t>(id), width);
      p += width;
    }
    ++out.ids_written;
    room();
  }
  if (!put_line_ends(round.tokens_end)) return failed();
  file.commit(p);
  return false;
}

// The first token of `word` in the range that `source` reads: where it
// begins in the input.
std::uint64_t first_token_of(std::string_view word, const TokenReader::Source& source, bool lines) {
  StopReason unused;
  TokenReader reader(source, unused);
  struct Sink {
    std::string_view word;
    const TokenReader& reader;
    std::uint64_t at = kNone;
    bool token(std::string_view token) {
      if (token != word) return true;
      at = reader.offset_of(token.data());
      return false;
    }
    bool line_end() { return true; }
  } sink{word, reader};
  if (lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
  return sink.at == kNone ? kNone : source.offset + sink.at;
}

// Copies the vocabulary file `from` to `to` at its start, its lines ended
// by plain line feeds: the words of a starting vocabulary, which the
// vocabulary file begins with.
void copy_lines(int from, OutputFile& to, StopReason& stop) {
  bool carriage_return = false;  // the last block ended in one
  char last = '\n';              // the last byte copied
  const bool read = for_each_block(from, [&](std::string_view rest) {
    if (carriage_return && rest.front() != '\n') to.write("\r");
    carriage_return = false;
    last = rest.back();
    while (!rest.empty()) {
      const std::size_t cr = rest.find("\r\n");
      if (cr == std::string_view::npos) {
        // A carriage return at the end may stand before a line feed in the next block.
        carriage_return = rest.back() == '\r';
        to.write(rest.substr(0, rest.size() - (carriage_return ? 1 : 0)));
        break;
      }
      to.write(rest.substr(0, cr));
      rest.remove_prefix(cr + 1);
    }
    return true;
  });
  if (!read) {
    stop.set(StopReason::Kind::kReadError, errno, kStartingVocabulary);
    return;
  }
  // A last line without its line feed gets one.
  if (carriage_return) to.write("\r");
  if (last != '\n') to.write("\n");
}

constexpr const char* kMpiUsage = "Usage: wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n";

constexpr const char* kMpiHelp =
    "Usage: mpirun -n N wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "Convert INPUT as wordids does, on the N ranks of an MPI run, each rank its\n"
    "own byte range of INPUT: the files are byte for byte those of wordids with\n"
    "the same options. INPUT must be a regular file that every rank can read,\n"
    "and the outputs regular files that every rank can write (a file system all\n"
    "the nodes share). A rank holds its share of the vocabulary and one round\n"
    "of its range at a time, and keeps its rounds on disk beside ID_FILE.\n"
    "\n"
    "Options are those of wordids: -T N (threads on each rank), --lines,\n"
    "--counts=FILE, --ids-format=FORMAT, --offsets=FILE, --vocabulary-in=FILE\n"
    "(each rank keeps the words of FILE it owns), --frozen, --unknown=ACTION,\n"
    "--no-progress (there is no status line), --verbose (a line for each rank:\n"
    "its range and rounds, the words it owns, the bytes it sent and received,\n"
    "its time and peak memory), --help, --version. To decode,\n"
    "use wordids --decode.\n"
    "\n"
    "Exit status: as wordids, on every rank.\n"
    "Full documentation: man wordids-mpi\n";

constexpr ProgramTexts kMpiTexts{"wordids-mpi", kMpiUsage, kMpiHelp};

}  // namespace

int run_distributed(int argc, char** argv, const DistributedSettings& settings) {
  Communicator ranks(argc, argv);
  // Only once MPI has started: Open MPI's start-up, under a file size
  // limit, can hang mpirun when it does not get the signal.
  RunScope::ignore_file_size_signal();
  const bool lead = ranks.rank() == 0;
  set_program_name("wordids-mpi");
  open_closed_standard_descriptors();

  const CommandLine command_line = parse_command_line(argc, argv);
  if (command_line.action != CommandLine::Action::kRun) {
    // Every rank ends with the status of the one that answered.
    const int status = answer_command_line(command_line, kMpiTexts, lead);
    return static_cast<int>(ranks.broadcast(static_cast<std::uint64_t>(status)));
  }
  const Options& options = command_line.options;
  if (options.decode) return report_usage_error("wordids-mpi does not decode: use wordids --decode", kMpiTexts, lead);
  const RunScope scope("wordids-mpi");
  // Every round takes and frees buffers of about the same sizes, up to a
  // few MiB: kept by malloc, not given back to the system, whose pages
  // would come back fresh, a page fault a page, every round. Larger blocks,
  // the owners' growing arrays, stay mapped on their own, where realloc()
  // grows them without a copy.
  ::mallopt(M_MMAP_THRESHOLD, kRoundBufferLimit);
  ::mallopt(M_TRIM_THRESHOLD, kRoundBufferLimit);

  // Rank 0 opens and checks every file as wordids does, without emptying
  // the outputs; then the others open them; only when all could are the
  // outputs emptied.
  FileSet files({.input = options.input,
                 .ids = options.ids,
                 .vocabulary = options.vocabulary,
                 .counts = options.counts,
                 .offsets = options.offsets,
                 .vocabulary_in = options.vocabulary_in,
                 .never_wait = true,
                 .keep_vocabulary_in = options.frozen});
  std::uint64_t ok = 1;
  if (lead) {
    ok = files.open(false) ? 1 : 0;
    if (ok != 0) {
      std::optional<std::string> problem;
      if (!files.input().is_regular() || files.input().standard >= 0) {
        problem = std::string("input file ") + quote(files.input().path) +
                  " must be a regular file that every rank can read";
      }
      if (!problem && !files.input_sized()) {
        // The ranges of the ranks come from its size.
        problem = std::string("input file ") + quote(files.input().path) +
                  " does not tell its size (as the proc file system's files do not): convert it with wordids";
      }
      if (!problem && options.vocabulary_in != nullptr && !files.vocabulary_in().is_regular()) {
        problem = std::string(files.vocabulary_in().role) + " " + quote(files.vocabulary_in().path) +
                  " must be a regular file that every rank can read";
      }
      for (const RunFile* output : files.outputs()) {
        if (!problem && (!output->is_regular() || output->standard >= 0)) {
          problem = std::string(output->role) + " " + quote(output->path) +
                    " must be a regular file that every rank can write";
        }
      }
      if (problem) {
        FileSet::report_opening_failed();
        complain("%s", problem->c_str());
        files.remove_created();
        ok = 0;
      }
    }
  }
  if (ranks.broadcast(ok) == 0) return kExitFailure;

  // The vocabulary file that is the starting one is written beside it, by
  // every rank, and renamed over it by rank 0 at the end; frozen, it is
  // left alone.
  const bool replacing = ranks.broadcast(lead && files.vocabulary_replaces_input() ? 1 : 0) != 0;
  const bool write_vocabulary = !(replacing && options.frozen);
  std::string vocabulary_path = options.vocabulary;
  if (replacing && write_vocabulary) vocabulary_path = ranks.broadcast(lead ? files.replacement().path() : std::string());

  // The others open the same paths.
  const auto stamp = [](const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  };
  const std::uint64_t input_size = ranks.broadcast(files.input_size());
  const std::uint64_t input_time = ranks.broadcast(lead ? stamp(files.input().st) : 0);
  const std::uint64_t vocabulary_in_size =
      ranks.broadcast(lead && options.vocabulary_in != nullptr ? static_cast<std::uint64_t>(files.vocabulary_in().st.st_size) : 0);
  const std::uint64_t vocabulary_in_time =
      ranks.broadcast(lead && options.vocabulary_in != nullptr ? stamp(files.vocabulary_in().st) : 0);
  int input_fd = lead ? files.input().fd : -1;
  int vocabulary_in_fd = lead ? files.vocabulary_in().fd : -1;
  std::vector<int> output_fds(FileSet::kMaxOutputs, -1);
  std::uint64_t failure = 0;  // (1 + index of the file) << 32 | errno
  constexpr std::uint64_t kInputFailure = 1;
  constexpr std::uint64_t kVocabularyInFailure = 2 + FileSet::kMaxOutputs;
  if (lead) {
    for (int i = 0; i < FileSet::kMaxOutputs; ++i)
      output_fds[static_cast<std::size_t>(i)] = files.output(i).fd;
  } else {
    // A file that is not rank 0's (another file system's, or changed since).
    const auto open_same = [&](const char* path, std::uint64_t size, std::uint64_t time, std::uint64_t which) {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        failure = (which << 32) | static_cast<std::uint32_t>(errno);
      } else if (static_cast<std::uint64_t>(st.st_size) != size || stamp(st) != time) {
        failure = (which << 32) | ESTALE;
      }
      return fd;
    };
    input_fd = open_same(options.input, input_size, input_time, kInputFailure);
    if (failure == 0 && options.vocabulary_in != nullptr) {
      vocabulary_in_fd = open_same(options.vocabulary_in, vocabulary_in_size, vocabulary_in_time, kVocabularyInFailure);
    }
    for (int i = 0; i < FileSet::kMaxOutputs && failure == 0; ++i) {
      if (!files.has_output(i) || (i == FileSet::kVocabulary && !write_vocabulary)) continue;
      const char* path = i == FileSet::kVocabulary ? vocabulary_path.c_str() : files.output(i).path;
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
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
      const RunFile& file = which == kInputFailure          ? files.input()
                            : which == kVocabularyInFailure ? files.vocabulary_in()
                                                            : files.output(static_cast<int>(which - 2));
      FileSet::report_opening_failed();
      complain("cannot open %s %s on rank %zu: %s", file.role, quote(file.path).c_str(), r,
               std::strerror(static_cast<int>(failures[r] & 0xFFFFFFFF)));
      files.remove_created();
    }
    return kExitFailure;
  }
  const auto fail_before_writing = [&] {
    if (lead) files.remove_created();
    return kExitFailure;
  };

  // Slices of the size set, or larger, so that the run has fewer than the
  // most slices there can be; a round is at most that many bytes.
  const std::uint64_t slice_bytes =
      std::max<std::uint64_t>(settings.slice_bytes, input_size / (FirstAppearances::kMaxSlices / 2) + 1);
  const std::uint64_t max_round_bytes = std::min<std::uint64_t>(settings.max_round_bytes, FirstAppearances::kMaxRoundBytes);
  if (slice_bytes > max_round_bytes) {
    if (lead) {
      FileSet::report_opening_failed();
      complain("input file %s is too large for wordids-mpi (%s bytes at most)", quote(options.input).c_str(),
               Progress::grouped(max_round_bytes * (FirstAppearances::kMaxSlices / 2)).c_str());
    }
    return fail_before_writing();
  }

  // The time each phase takes, for --verbose.
  const auto now = Communicator::seconds;
  double phase_start = now();
  double converting = 0;
  double with_owners = 0;  // in the calls to the owners: exchanging and indexing

  const std::uint64_t seed = ranks.broadcast(WordHash::random_seed());
  const auto rank_count = static_cast<std::size_t>(ranks.size());
  const auto my_rank = static_cast<std::size_t>(ranks.rank());

  // The starting vocabulary: every rank reads all of it and keeps the
  // words it owns. A fault is reported once, from the rank that saw the
  // first faulty line.
  const bool keep_totals = options.counts != nullptr;
  // A frozen vocabulary whose missing words are dropped or replaced takes
  // none: its owners hold the starting words only.
  const bool take_new_words = !options.frozen || options.unknown == UnknownWords::Action::kStop;
  WordOwners owners(ranks, seed, keep_totals, take_new_words, settings.known_words);
  VocabularyShare share;
  share.keep = [&](std::uint64_t hash) { return WordOwners::owner_of(hash, rank_count) == my_rank; };
  if (options.vocabulary_in != nullptr) {
    const VocabularyFileError error = load_vocabulary(vocabulary_in_fd, owners.words(), 0, &share);
    // The first line at fault (a read error before any), and its rank.
    const std::uint64_t line = error ? error.line : kNone;
    const std::uint64_t first_line = ranks.min(line);
    if (first_line != kNone) {
      const std::uint64_t reporter = ranks.min(line == first_line ? my_rank : kNone);
      if (my_rank == reporter) report_vocabulary_file(files.vocabulary_in(), error);
      return fail_before_writing();
    }
  }
  const std::uint64_t initial_words = share.words;
  const std::uint64_t initial_bytes = share.bytes;

  // What the options ask of the starting vocabulary.
  std::uint64_t unknown_id = options.unknown_id;
  if (options.frozen && options.unknown == UnknownWords::Action::kReplace && options.unknown_is_word) {
    const Vocabulary& owned = owners.words();
    const WordId local = owned.find(options.unknown_word, owned.hash(options.unknown_word));
    unknown_id = ranks.min(local == Vocabulary::kNoWordId ? kNone : share.ids[static_cast<std::size_t>(local)]);
  }
  if (options.frozen && options.unknown == UnknownWords::Action::kReplace && unknown_id >= initial_words) {
    if (lead && options.unknown_is_word) report_unknown_word_missing(options.unknown_word, files.vocabulary_in());
    if (lead && !options.unknown_is_word) report_unknown_id_missing(options.unknown_id, initial_words, files.vocabulary_in());
    return fail_before_writing();
  }
  const std::size_t u16_words = max_words_of(IdFormat::kU16, Vocabulary::kMaxWords);
  if (options.ids_format == IdFormat::kU16 && initial_words > u16_words) {
    if (lead) report_too_many_for_u16(initial_words, files.vocabulary_in());
    return fail_before_writing();
  }
  owners.adopt_starting_words(share.ids);
  share = {};
  if (ranks.broadcast(lead ? (files.empty_outputs() ? 1 : 0) : 1) == 0) return kExitFailure;
  const auto exchange_failed = [&] {
    if (lead) complain("too many words to exchange between the ranks at once: use more ranks");
    return kExitFailure;
  };

  // Pass 1: this rank's byte range, a round at a time. A round is
  // converted with its own local ids (first appearance in the round) into
  // the scratch files of tokens and line ends, its words go to their
  // owners, and where each is held goes to a third, with its count; its
  // words, to a fourth. Then the round's table is emptied: what a rank
  // holds is its share of the owners' table and one round.
  StopReason stop;
  const ChunkSource whole({.fd = input_fd, .size = input_size},
                          (input_size + rank_count - 1) / rank_count);
  const ChunkSource::Range range = input_size == 0 ? ChunkSource::Range{0, 0}
                                                  : ChunkSource::Range{whole.cut_before(my_rank, stop),
                                                                       whole.cut_before(my_rank + 1, stop)};
  // The range in slices, numbered across the ranks in input order.
  const ChunkSource range_slices(
      {.fd = input_fd, .positioned = true, .offset = range.begin, .size = range.end - range.begin, .range = true},
      slice_bytes);
  const std::uint64_t my_slices = range.end > range.begin ? range_slices.chunk_count() : 0;
  const std::vector<std::uint64_t> slices_of_ranks = ranks.gather_all(my_slices);
  std::vector<std::uint64_t> first_slices(rank_count + 1, 0);
  for (std::size_t r = 0; r < rank_count; ++r) first_slices[r + 1] = first_slices[r] + slices_of_ranks[r];
  const auto source_of = [&](const Round& round) {
    return TokenReader::Source{.fd = input_fd,
                               .positioned = true,
                               .offset = round.begin,
                               .size = round.end - round.begin,
                               .range = true,
                               .starts_input = round.begin == 0};
  };

  Scratch scratch(options.ids);
  if (!scratch.opened()) stop.set(StopReason::Kind::kWriteError, errno, kScratch);
  std::vector<Round> rounds;
  {
    std::optional<OutputFile> tokens_out;
    std::optional<OutputFile> line_ends_out;
    // The rank's tokens so far, as the line ends count them.
    std::uint64_t tokens_so_far = 0;
    std::optional<OutputFile> places_out;
    std::optional<OutputFile> words_out;
    if (scratch.opened()) {
      tokens_out.emplace(own_descriptor(scratch.tokens, stop, kScratch), &stop, kScratch);
      line_ends_out.emplace(own_descriptor(scratch.line_ends, stop, kScratch), &stop, kScratch);
      places_out.emplace(own_descriptor(scratch.places, stop, kScratch), &stop, kScratch);
      words_out.emplace(own_descriptor(scratch.words, stop, kScratch), &stop, kScratch);
    }
    ConversionSettings settings_of_round;
    settings_of_round.threads = options.threads;
    settings_of_round.lines = options.lines;
    settings_of_round.seed = seed;
    std::vector<WordOwners::Place> places;
    // One table and one count for every round, emptied in between: fresh
    // memory costs a page fault a page, which the rounds would pay again
    // and again.
    Vocabulary table(Vocabulary::kMaxWords, seed);
    WordCounts counts;
    // A round takes as many slices as hold about settings.round_words
    // words at the density of the round before: few in a text rich in new
    // words, where the round's table and buffers would grow, many in one
    // poor in them, where each round would send the same words again.
    std::uint64_t next_slice = 0;
    std::uint64_t slices_per_round = 1;
    const std::uint64_t most_slices_per_round = std::max<std::uint64_t>(1, max_round_bytes / slice_bytes);
    for (std::uint64_t i = 0;; ++i) {
      Vocabulary* words = nullptr;
      table.clear();
      counts.clear();
      if (next_slice < my_slices && !stop.stopped()) {
        Round round;
        round.first_slice = first_slices[my_rank] + next_slice;
        const std::uint64_t last = std::min(my_slices, next_slice + slices_per_round);
        // From cut to cut: a word may cover whole slices, at either end.
        round.begin = range_slices.cut_before(next_slice, stop);
        round.end = range_slices.cut_before(last, stop);
        next_slice = last;
        round.places_begin = rounds.empty() ? 0 : rounds.back().places_begin + rounds.back().words;
        round.tokens_begin = tokens_so_far;
        round.line_ends_begin = line_ends_out->bytes_written() / 8;
        round.words_begin = words_out->bytes_written();
        if (!stop.stopped() && round.end > round.begin) {
          words = &table;
          // About as many words as the round before: a table that need not grow.
          if (!rounds.empty()) {
            const Round& before = rounds.back();
            words->reserve(before.words + before.words / 4, (before.words_end - before.words_begin) * 5 / 4);
          }
          IdOutput out{*tokens_out, IdFormat::kU32, &*line_ends_out, tokens_so_far};
          convert_ids(source_of(round), out, *words, &counts, stop, settings_of_round);
          tokens_so_far = out.ids_written;
        }
        const std::uint64_t slices = next_slice - (round.first_slice - first_slices[my_rank]);
        const std::uint64_t dense = std::max<std::uint64_t>(1, table.size());
        slices_per_round = std::clamp<std::uint64_t>(slices * settings.round_words / dense, 1,
                                                     std::min(most_slices_per_round, slices * 4));
        rounds.push_back(round);
      }
      if (stop.stopped()) words = nullptr;
      const double started = now();
      const bool exchanged =
          owners.exchange_round(words, &counts, words != nullptr ? rounds.back().first_slice : 0, places);
      with_owners += now() - started;
      if (!exchanged) return exchange_failed();
      if (words) {
        Round& round = rounds.back();
        round.words = static_cast<std::uint32_t>(places.size());
        for (std::uint32_t w = 0; w < round.words; ++w) {
          char* p = places_out->reserve(12);
          const std::uint32_t record[3] = {places[w].owner, places[w].index,
                                           static_cast<std::uint32_t>(counts[static_cast<WordId>(w)])};
          std::memcpy(p, record, 12);
          places_out->commit(p + 12);
        }
        words_out->write(words->text());
      }
      if (!rounds.empty() && i + 1 == rounds.size()) {
        rounds.back().tokens_end = tokens_so_far;
        rounds.back().line_ends_end = line_ends_out->bytes_written() / 8;
        rounds.back().words_end = words_out->bytes_written();
      }
      // Every rank stops after the same round when one cannot go on, and
      // all go on while one has slices left.
      const bool more = next_slice < my_slices && !stop.stopped();
      const std::uint64_t going = ranks.sum((stop.stopped() ? std::uint64_t{1} << 32 : 0) | (more ? 1 : 0));
      if ((going >> 32) != 0 || going == 0) break;
    }
    if (tokens_out) {
      tokens_out->close();
      line_ends_out->close();
      places_out->close();
      words_out->close();
    }
  }
  if (!all_go_on(ranks, stop, files)) return kExitFailure;
  if (ranks.sum(owners.overflowed() ? 1 : 0) > 0) {
    if (lead) {
      complain("a rank owns more distinct words than it can hold (%s): use more ranks",
               Progress::grouped(Vocabulary::kMaxWords).c_str());
    }
    return kExitFailure;
  }

  // The ids of the whole input, in order of first appearance.
  std::vector<std::uint64_t> first_slice_of_rounds;
  std::vector<std::uint32_t> words_of_rounds;
  for (const Round& round : rounds) {
    first_slice_of_rounds.push_back(round.first_slice);
    words_of_rounds.push_back(round.words);
  }
  FirstAppearances firsts(first_slices, first_slice_of_rounds, words_of_rounds);
  std::uint64_t most_rounds = 0;
  for (const std::uint64_t n : ranks.gather_all(rounds.size())) most_rounds = std::max(most_rounds, n);
  double started = now();
  const std::uint64_t total_words = owners.number(firsts, initial_words, std::max<std::size_t>(1, settings.round_words));
  with_owners += now() - started;
  if (total_words == kNone) return exchange_failed();
  converting = now() - phase_start - with_owners;
  phase_start = now();
  const double with_owners_before = with_owners;

  // Words past the last id there may be: past the limit, past u16, or any
  // new word of a frozen vocabulary, which is refused, dropped or replaced.
  const bool frozen = options.frozen;
  const bool refusing = !frozen || options.unknown == UnknownWords::Action::kStop;
  std::size_t limit = max_words_of(options.ids_format, settings.max_words);
  if (frozen) limit = initial_words;
  StopReason::Kind refusal = StopReason::Kind::kVocabularyFull;
  if (frozen) {
    refusal = StopReason::Kind::kUnknownWord;
  } else if (limit < settings.max_words) {
    refusal = StopReason::Kind::kIdTooLarge;
  }
  const bool full = refusing && total_words > limit;
  // With a refused word, the ID file holds the ids before its first token:
  // the text of the ranks before the one where it first appears, and of
  // that one up to it.
  const std::uint64_t refuse_from = full ? limit : kNone;
  const bool refused_here = full && firsts.first_id() <= limit && limit < firsts.first_id() + firsts.marks();
  const std::uint64_t stopper = ranks.min(refused_here ? my_rank : kNone);
  const bool write_ids = !full || (stopper != kNone && my_rank <= stopper);

  // The final id of each word of a round: its WordId, or what a frozen
  // vocabulary makes of a word it lacks.
  std::vector<WordOwners::Place> places;
  std::vector<std::uint32_t> counts_in_round;
  std::vector<std::uint64_t> ids;
  const auto ids_of_round = [&](std::uint64_t i) {
    places.clear();
    counts_in_round.clear();
    if (i < rounds.size() && !stop.stopped()) {
      const Round& round = rounds[i];
      std::vector<std::uint32_t> records(std::size_t{3} * round.words);
      if (!read_exactly(scratch.places, reinterpret_cast<char*>(records.data()), records.size() * 4,
                        static_cast<std::int64_t>(round.places_begin * 12))) {
        stop.set(StopReason::Kind::kReadError, errno, kScratch);
      } else {
        for (std::size_t w = 0; w < round.words; ++w) {
          places.push_back({records[3 * w], records[3 * w + 1]});
          counts_in_round.push_back(records[3 * w + 2]);
        }
      }
    }
    const double asked = now();
    const bool answered = owners.ids_of(places, ids);
    with_owners += now() - asked;
    return answered;
  };
  const bool dropping = !refusing && options.unknown == UnknownWords::Action::kDrop;
  const auto final_id = [&](std::uint64_t id) {
    if (refusing || id < initial_words) return id;
    return dropping ? kDropped : unknown_id;
  };

  // Pass 2, first the ids of each round's words, from their owners, kept in
  // a scratch file for the writing, and the sizes: this rank's bytes of ID
  // text, its ids and line ends, which place it in the files. The writing
  // then needs no other rank.
  const std::size_t width = id_width(options.ids_format);
  const bool npy = options.ids_format == IdFormat::kNpy;
  const std::uint64_t header = npy ? npy::kHeaderSize : 0;
  const auto id_text_size = [](std::uint64_t id) { return id_text::id_size(static_cast<WordId>(id)); };
  std::uint64_t id_bytes = 0;
  std::uint64_t kept_ids = 0;
  std::uint64_t line_ends = 0;
  std::uint64_t tokens = 0;
  std::uint64_t unknown_tokens = 0;
  std::uint64_t replaced_tokens = 0;
  OutputFile ids_out(own_descriptor(scratch.ids, stop, kScratch), &stop, kScratch);
  for (std::uint64_t i = 0; i < most_rounds; ++i) {
    if (!ids_of_round(i)) return exchange_failed();
    if (i >= rounds.size() || stop.stopped()) continue;
    const Round& round = rounds[i];
    for (std::size_t w = 0; w < ids.size(); ++w) {
      const std::uint64_t count = counts_in_round[w];
      tokens += count;
      const std::uint64_t id = final_id(ids[w]);
      char* p = ids_out.reserve(8);
      std::memcpy(p, &id, 8);
      ids_out.commit(p + 8);
      if (id != ids[w]) {
        unknown_tokens += count;
        if (!dropping) replaced_tokens += count;
      }
      if (id == kDropped) continue;
      kept_ids += count;
      id_bytes += count * (width == 0 ? id_text_size(id) : width);
    }
    const std::uint64_t round_line_ends = round.line_ends_end - round.line_ends_begin;
    line_ends += round_line_ends;
    if (width == 0) id_bytes += round_line_ends;
  }
  ids_out.close();
  const std::uint64_t id_offset = header + ranks.exclusive_sum(id_bytes);
  const std::uint64_t ids_before = ranks.exclusive_sum(kept_ids);
  const std::uint64_t line_ends_before = ranks.exclusive_sum(line_ends);

  // Then the ids, round by round, at this rank's place in the ID file.
  StopReason written;
  if (stop.stopped()) written.set(stop.state());
  std::uint64_t ids_written = 0;
  std::uint64_t line_ends_written = 0;
  {
    OutputFile ids_file(own_descriptor(output_fds[FileSet::kIds], written, FileSet::kIds), &written, FileSet::kIds);
    ids_file.write_at(id_offset);
    std::optional<OutputFile> offsets;
    if (options.offsets != nullptr) {
      offsets.emplace(own_descriptor(output_fds[FileSet::kOffsets], written, FileSet::kOffsets), &written, FileSet::kOffsets);
      offsets->write_at(header + line_ends_before * 8);
    }
    IdOutput out{ids_file, options.ids_format, offsets ? &*offsets : nullptr, ids_before};
    bool refused = !write_ids;
    std::vector<id_text::Entry> entries;
    for (std::size_t i = 0; i < rounds.size() && !refused && !stop.stopped() && !written.stopped(); ++i) {
      const Round& round = rounds[i];
      ids.resize(round.words);
      if (!read_exactly(scratch.ids, reinterpret_cast<char*>(ids.data()), std::size_t{8} * round.words,
                        static_cast<std::int64_t>(round.places_begin * 8))) {
        written.set(StopReason::Kind::kReadError, errno, kScratch);
        break;
      }
      entries.resize(ids.size());
      for (std::size_t w = 0; w < ids.size(); ++w) {
        if (width == 0 && ids[w] < refuse_from && ids[w] != kDropped) {
          entries[w] = id_text::entry_of(static_cast<WordId>(ids[w]));
        }
      }
      refused = rewrite_round(scratch, round, ids, entries, refuse_from, out, written);
    }
    if (stop.stopped() && !written.stopped()) written.set(stop.state());
    ids_written = out.ids_written - ids_before;
    line_ends_written = out.line_ends;
    ids_file.close();
    if (offsets) offsets->close();
  }
  // The .npy headers, with the lengths of what all ranks wrote.
  const std::uint64_t total_ids = ranks.sum(ids_written);
  const std::uint64_t total_line_ends = ranks.sum(line_ends_written);
  if (npy && lead) {
    OutputFile ids_file(own_descriptor(output_fds[FileSet::kIds], written, FileSet::kIds), &written, FileSet::kIds);
    ids_file.patch(0, npy::header("<u4", total_ids));
    ids_file.close();
    if (options.offsets != nullptr) {
      OutputFile offsets(own_descriptor(output_fds[FileSet::kOffsets], written, FileSet::kOffsets), &written, FileSet::kOffsets);
      offsets.patch(0, npy::header("<u8", total_line_ends));
      offsets.close();
    }
  }

  // Calls f(index, word) for each word of this rank's round `i`, from the
  // scratch file of words; false after a read error.
  const auto for_each_word_of = [&](std::size_t i, auto&& f) {
    const Round& round = rounds[i];
    std::string text(round.words_end - round.words_begin, '\0');
    if (!read_exactly(scratch.words, text.data(), text.size(), static_cast<std::int64_t>(round.words_begin))) {
      written.set(StopReason::Kind::kReadError, errno, kScratch);
      return false;
    }
    std::uint32_t index = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t line_feed = text.find('\n', at);
      f(index++, std::string_view(text).substr(at, line_feed - at));
      at = line_feed + 1;
    }
    return true;
  };

  // Refused: the word, and where its first token is, for the message.
  std::string refused_word;
  std::uint64_t refused_at = 0;
  if (full && refusal != StopReason::Kind::kVocabularyFull && stopper != kNone) {
    if (my_rank == stopper) {
      const std::uint64_t key = firsts.key_of_id(limit);
      const std::size_t i = firsts.round_index_of(key);
      for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
        if (index == FirstAppearances::index_of(key)) refused_word = word;
      });
      refused_at = first_token_of(refused_word, source_of(rounds[i]), options.lines);
    }
    refused_word = ranks.broadcast(refused_word, static_cast<int>(stopper));
    refused_at = ranks.broadcast(refused_at, static_cast<int>(stopper));
  }

  // The vocabulary file: the starting vocabulary's words, then each rank's
  // new words, those that first appear in its range, at its place.
  if (!full && write_vocabulary) {
    std::uint64_t vocabulary_bytes = 0;
    for (std::size_t i = 0; i < rounds.size() && !frozen; ++i) {
      for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
        if (firsts.is_first(i, index)) vocabulary_bytes += word.size() + 1;
      });
    }
    const std::uint64_t vocabulary_offset = initial_bytes + ranks.exclusive_sum(vocabulary_bytes);
    OutputFile out(own_descriptor(output_fds[FileSet::kVocabulary], written, FileSet::kVocabulary), &written, FileSet::kVocabulary);
    if (lead && options.vocabulary_in != nullptr) {
      out.write_at(0);
      copy_lines(vocabulary_in_fd, out, written);
      out.flush();
    }
    out.write_at(vocabulary_offset);
    for (std::size_t i = 0; i < rounds.size() && !frozen; ++i) {
      for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
        if (!firsts.is_first(i, index)) return;
        out.write(word);
        out.write("\n");
      });
    }
    out.close();
  }
  if (!full && options.counts != nullptr) {
    char digits[24];
    const auto digits_of = [&digits](std::uint64_t n) {
      return static_cast<std::uint64_t>(std::to_chars(digits, digits + 24, n).ptr - digits) + 1;
    };
    // The counts of the starting vocabulary's words, in blocks of ids, one
    // a rank: each owner sends the totals of its words to the block's rank,
    // and the rank first for a replaced word the tokens it stood for.
    const auto block_begin_of = [&](std::size_t r) { return initial_words * r / rank_count; };
    const auto block_of = [&](std::uint64_t id) {
      std::size_t r = static_cast<std::size_t>(id * rank_count / initial_words);
      while (r + 1 < rank_count && block_begin_of(r + 1) <= id) ++r;
      while (r > 0 && block_begin_of(r) > id) --r;
      return r;
    };
    const std::uint64_t block_begin = block_begin_of(my_rank);
    const std::uint64_t block_end = block_begin_of(my_rank + 1);
    std::vector<std::uint64_t> block(static_cast<std::size_t>(block_end - block_begin), 0);
    {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> totals = owners.starting_word_totals();
      if (replaced_tokens > 0) totals.emplace_back(unknown_id, replaced_tokens);
      Communicator::Parcels out_parcels;
      out_parcels.sizes.assign(rank_count, 0);
      for (const auto& [id, total] : totals) out_parcels.sizes[block_of(id)] += 16;
      std::vector<std::uint64_t> cursor(rank_count, 0);
      for (std::size_t r = 1; r < rank_count; ++r) cursor[r] = cursor[r - 1] + out_parcels.sizes[r - 1];
      out_parcels.allocate(totals.size() * 16);
      for (const auto& [id, total] : totals) {
        std::uint64_t& at = cursor[block_of(id)];
        std::memcpy(out_parcels.bytes.get() + at, &id, 8);
        std::memcpy(out_parcels.bytes.get() + at + 8, &total, 8);
        at += 16;
      }
      Communicator::Parcels in_parcels;
      if (!ranks.exchange(out_parcels, in_parcels)) return exchange_failed();
      for (std::size_t at = 0; at + 16 <= in_parcels.size; at += 16) {
        std::uint64_t id = 0;
        std::uint64_t total = 0;
        std::memcpy(&id, in_parcels.bytes.get() + at, 8);
        std::memcpy(&total, in_parcels.bytes.get() + at + 8, 8);
        block[static_cast<std::size_t>(id - block_begin)] += total;
      }
    }
    std::uint64_t block_bytes = 0;
    for (const std::uint64_t total : block) block_bytes += digits_of(total);
    std::uint64_t count_bytes = 0;
    if (!frozen) {
      for (const std::uint64_t total : firsts.totals()) count_bytes += digits_of(total);
    }
    const std::uint64_t block_offset = ranks.exclusive_sum(block_bytes);
    const std::uint64_t initial_count_bytes = ranks.sum(block_bytes);
    const std::uint64_t count_offset = initial_count_bytes + ranks.exclusive_sum(count_bytes);
    OutputFile counts_out(own_descriptor(output_fds[FileSet::kCounts], written, FileSet::kCounts), &written, FileSet::kCounts);
    const auto put = [&counts_out](std::uint64_t total) {
      char* p = counts_out.reserve(24);
      p = std::to_chars(p, p + 20, total).ptr;
      *p++ = '\n';
      counts_out.commit(p);
    };
    counts_out.write_at(block_offset);
    for (const std::uint64_t total : block) put(total);
    counts_out.flush();
    counts_out.write_at(count_offset);
    if (!frozen) {
      for (const std::uint64_t total : firsts.totals()) put(total);
    }
    counts_out.close();
  }
  // Every output closed, its error seen, before the vocabulary file that
  // replaces the starting one is committed.
  for (int i = 0; i < FileSet::kMaxOutputs; ++i) {
    const int fd = output_fds[static_cast<std::size_t>(i)];
    if (fd < 0) continue;
    if (lead) FileSet::release(files.output(i));
    if (::close(fd) != 0 && errno != EINTR) written.set(StopReason::Kind::kWriteError, errno, i);
  }
  if (!lead) {
    ::close(input_fd);
    if (vocabulary_in_fd >= 0) ::close(vocabulary_in_fd);
  }
  const double writing = now() - phase_start - (with_owners - with_owners_before);
  if (options.verbose) {
    // In rank order, from rank 0, so that the lines do not mix; times in
    // milliseconds.
    const auto ms = [](double seconds) { return static_cast<std::uint64_t>(seconds * 1000); };
    const std::vector<std::uint64_t> converted = ranks.gather_all(ms(converting));
    const std::vector<std::uint64_t> exchanged = ranks.gather_all(ms(owners.exchanging_seconds()));
    const std::vector<std::uint64_t> indexed = ranks.gather_all(ms(with_owners - owners.exchanging_seconds()));
    const std::vector<std::uint64_t> wrote = ranks.gather_all(ms(writing));
    const std::vector<std::uint64_t> begins = ranks.gather_all(range.begin);
    const std::vector<std::uint64_t> ends = ranks.gather_all(range.end);
    const std::vector<std::uint64_t> round_counts = ranks.gather_all(rounds.size());
    const std::vector<std::uint64_t> owned = ranks.gather_all(owners.owned());
    const std::vector<std::uint64_t> news = ranks.gather_all(firsts.marks());
    const std::vector<std::uint64_t> sent = ranks.gather_all(owners.bytes_sent());
    const std::vector<std::uint64_t> received = ranks.gather_all(owners.bytes_received());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const std::vector<std::uint64_t> peak_kb = ranks.gather_all(static_cast<std::uint64_t>(usage.ru_maxrss));
    const std::uint64_t all_tokens = ranks.sum(tokens);
    const std::uint64_t all_unknown = ranks.sum(unknown_tokens);
    for (std::size_t r = 0; lead && r < begins.size(); ++r) {
      complain(
          "rank %zu: bytes %s to %s in %s rounds; owns %s words, %s new in its range; "
          "%s bytes sent, %s received; converting %.2f s, indexing %.2f s, exchanging %.2f s, writing %.2f s; "
          "peak memory %s MB",
          r, Progress::grouped(begins[r]).c_str(), Progress::grouped(ends[r]).c_str(),
          Progress::grouped(round_counts[r]).c_str(), Progress::grouped(owned[r]).c_str(),
          Progress::grouped(news[r]).c_str(), Progress::grouped(sent[r]).c_str(),
          Progress::grouped(received[r]).c_str(), static_cast<double>(converted[r]) / 1000,
          static_cast<double>(indexed[r]) / 1000, static_cast<double>(exchanged[r]) / 1000,
          static_cast<double>(wrote[r]) / 1000,
          Progress::grouped(peak_kb[r] / 1024).c_str());
    }
    if (lead && frozen && !full) report_unknown_share(all_unknown, all_tokens);
  }
  if (!all_go_on(ranks, written, files)) return kExitFailure;
  // The bytes converted are those the input had at the start, as with
  // wordids; a file longer now is reported as wordids reports it.
  StopReason changed;
  if (lead) check_input_size(files, changed);
  if (ranks.broadcast(changed.stopped() ? 1 : 0) != 0) {
    if (lead) report_stop(changed.state(), files, settings.max_words);
    return kExitFailure;
  }
  if (full) {
    if (lead) report_stop({refusal, 0, 0, refused_at, refused_word}, files, settings.max_words);
    return kExitFailure;
  }
  // Every rank wrote its part: the new vocabulary takes the old one's place.
  if (replacing && write_vocabulary) {
    std::uint64_t committed = 1;
    if (lead) {
      if (!files.commit_replacement()) {
        complain("error writing %s %s: %s", files.output(FileSet::kVocabulary).role, quote(options.vocabulary).c_str(),
                 std::strerror(errno));
        committed = 0;
      }
    }
    if (ranks.broadcast(committed) == 0) return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace wordids::mpi
