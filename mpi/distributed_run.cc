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
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "communicator.h"
#include "conversion/chunk_source.h"
#include "conversion/conversion.h"
#include "conversion/progress.h"
#include "text/stop_reason.h"
#include "first_appearances.h"
#include "id_blocks.h"
#include "ids/id_text.h"
#include "text/output_file.h"
#include "input/decompressor.h"
#include "run/input_list.h"
#include "input_shares.h"
#include "kept_words.h"
#include "line_documents.h"
#include "rank_scratch.h"
#include "run/command_line.h"
#include "run/file_set.h"
#include "run/messages.h"
#include "run/run_report.h"
#include "run/run_scope.h"
#include "stream_rounds.h"
#include "input/read_fully.h"
#include "text/text_rules.h"
#include "vocabulary/vocabulary_file.h"
#include "vocabulary/word_counts.h"
#include "vocabulary/word_hash.h"
#include "word_owners.h"

namespace wordids::mpi {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Blocks of at most this size come from malloc's heap (see run_distributed).
constexpr int kRoundBufferLimit = 16 << 20;

// A descriptor of its own on `fd`, for an OutputFile; when the system
// gives none (too many open files), the failure goes to `stop` as a write
// error of output `index`, and the OutputFile writes nothing.
int own_descriptor(int fd, StopReason& stop, int index) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) stop.set(StopReason::Kind::kWriteError, errno, index);
  return copy;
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


// Where the whole words before byte `at` of `fd` end, read back from it in
// blocks: just after the last separator before the first byte that cannot
// be read in the block where one is found, or 0.
std::uint64_t whole_words_end_before(int fd, std::uint64_t at) {
  std::vector<char> bytes(kReadBlock);
  while (at > 0) {
    const std::uint64_t from = at - std::min<std::uint64_t>(at, kReadBlock);
    int error = 0;
    const std::size_t got = read_until_error(fd, bytes.data(), static_cast<std::size_t>(at - from),
                                             static_cast<std::int64_t>(from), error);
    const std::size_t end = whole_words_end(bytes.data(), got);
    if (end > 0) return from + end;
    at = from;
  }
  return 0;
}

// The files of a run, as wordids has them; a FIFO is never waited for:
// every rank must open the same regular files.
FileSet::Paths mpi_paths(const Options& options) {
  FileSet::Paths paths = FileSet::paths_of(options);
  paths.never_wait = true;
  return paths;
}

// A run of wordids-mpi on this rank, in its steps. Every step is
// collective: the ranks take them together, and a failure on any rank
// stops all, reported once, by rank 0.
class DistributedRun {
 public:
  DistributedRun(const Communicator& ranks, const Options& options, const DistributedSettings& settings)
      : ranks_(ranks),
        options_(options),
        settings_(settings),
        lead_(ranks.rank() == 0),
        rank_count_(static_cast<std::size_t>(ranks.size())),
        my_rank_(static_cast<std::size_t>(ranks.rank())),
        files_(mpi_paths(options)) {}

  int run();

 private:
  // The steps, in order.
  bool open_on_every_rank();
  // Its steps.
  bool open_on_lead();
  std::optional<std::string> unshared_file();
  void share_stream_names();
  bool open_the_same_files();
  bool plan_slices();
  bool plan_streams();
  bool load_starting_share();
  bool convert_rounds();
  // Its steps.
  struct RoundsPass;
  void open_round_input(RoundsPass& pass);
  void open_round_scratch(RoundsPass& pass);
  bool next_round(RoundsPass& pass, std::uint64_t i, Round& round, TokenReader::Source& source);
  Vocabulary* convert_round(RoundsPass& pass, Round& round, const TokenReader::Source& source);
  void note_piece_ends(RoundsPass& pass, const Round& round, bool has_round);
  void keep_places(RoundsPass& pass, const Vocabulary& words);
  void end_stream_pass(RoundsPass& pass);
  bool input_cut_short();
  std::uint64_t whole_words_before_failure();
  bool stream_cut_short();
  bool number_words();
  bool number_by_count();
  bool size_parts();
  void write_ids();
  void write_file_offsets(const IdsAtTokens& ends);
  void find_refused_word();
  void write_vocabulary();
  bool write_counts();
  bool write_by_id_blocks();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starting_totals() const;
  void write_starting_words(OutputFile& out);
  void close_outputs();
  void report_ranks();
  int finish();

  // Helpers of the steps.
  bool read_list();
  bool all_go_on(const StopReason& stop);
  void report(const StopReason::State& state, std::uint64_t bytes, std::size_t rank);
  int fail_before_writing();
  int exchange_failed();
  TokenReader::Source source_of(const Round& round) const;
  std::string stream_bytes(std::uint64_t begin, std::uint64_t end);
  bool ids_of_round(std::uint64_t i, std::vector<WordOwners::Place>& places, std::vector<std::uint32_t>& counts,
                    std::vector<std::uint64_t>& ids);
  template <class F>
  bool for_each_word_of(std::size_t i, F&& f);

  const Communicator& ranks_;
  const Options& options_;
  const DistributedSettings& settings_;
  const bool lead_;
  const std::size_t rank_count_;
  const std::size_t my_rank_;

  // The files, open on every rank: rank 0 holds them in `files_`, the
  // others their own descriptors on the same paths.
  FileSet files_;
  int input_fd_ = -1;
  int vocabulary_in_fd_ = -1;
  std::vector<int> output_fds_ = std::vector<int>(FileSet::kMaxOutputs, -1);
  // The vocabulary file that is the starting one is written beside it, by
  // every rank, and renamed over it by rank 0 at the end; frozen, it is
  // left alone.
  bool replacing_ = false;
  bool write_vocabulary_ = true;
  std::string vocabulary_path_;
  // The bytes converted: the input's size at the start, or, after a read
  // error, those of its whole words before it.
  std::uint64_t input_size_ = 0;
  // A list of files, or one compressed input, is read as streams: every
  // rank its share of the files (input_shares.h) in place of a byte range
  // of the input, in rounds (StreamRounds); the ranks' streams one after
  // another are the stream wordids reads.
  bool streams_ = false;
  bool line_feeds_ = false;  // a list's files read as if ending with a line feed
  std::vector<std::string> names_;
  std::vector<SharedFile> shared_;
  RankShare share_;
  // The stream's bytes to convert: all, or after a failure on this rank
  // or one before it, fewer.
  std::uint64_t stream_limit_ = StreamRounds::kNoLimit;
  bool past_failure_ = false;  // a rank after the one whose stream failed reads nothing
  // What stopped this rank's stream in the last pass, and in the first
  // pass that stopped: its file's name and the failure, reported at the end.
  std::optional<std::pair<std::string, InputStream::Failure>> pass_failure_;
  std::optional<std::pair<std::string, InputStream::Failure>> stream_failure_;
  // A rank whose share takes more rounds than its numbers of slices.
  bool out_of_rounds_ = false;
  // The ends of this rank's files: the list's index of each, and this
  // rank's tokens before it.
  std::vector<std::pair<std::size_t, std::uint64_t>> file_ends_;
  std::uint64_t files_read_ = 0;
  std::uint64_t disk_bytes_ = 0;
  std::uint64_t slice_bytes_ = 0;
  std::uint64_t max_round_bytes_ = 0;
  std::uint64_t seed_ = 0;

  // One pass over the input: the owners and what this rank keeps of its
  // rounds. After a read error, a second pass converts the bytes before it.
  std::unique_ptr<WordOwners> owners_;
  std::uint64_t initial_words_ = 0;
  std::uint64_t initial_bytes_ = 0;
  std::uint64_t unknown_id_ = 0;
  StopReason stop_;
  ChunkSource::Range range_{0, 0};
  std::vector<std::uint64_t> first_slices_;  // of each rank, numbered across the ranks
  std::unique_ptr<RankScratch> scratch_;
  std::vector<Round> rounds_;
  std::optional<FirstAppearances> firsts_;
  std::uint64_t most_rounds_ = 0;
  std::uint64_t total_words_ = 0;
  // What stopped the first pass, reported at the end of the second.
  std::optional<StopReason::State> read_failure_;
  std::size_t read_failure_rank_ = 0;

  // What the options and the numbering make of the words.
  bool frozen_ = false;
  bool refusing_ = false;  // a word past the last id stops the run
  // A word with no id (missing from a frozen vocabulary, or pruned) is
  // dropped, or replaced by unknown_id_.
  bool dropping_ = false;
  std::size_t limit_ = 0;
  StopReason::Kind refusal_ = StopReason::Kind::kVocabularyFull;
  bool full_ = false;  // a word was refused
  std::uint64_t refuse_from_ = kNone;
  std::uint64_t stopper_ = kNone;  // the rank where the first refused word is
  std::string refused_word_;
  std::uint64_t refused_at_ = 0;
  // With streams: the file that holds the refused word, and its byte in
  // that file's text; and where this rank's pieces end in its stream.
  std::string refused_file_;
  std::vector<std::uint64_t> piece_ends_;
  // A vocabulary by count: the new words kept and their ids, and the words
  // of the vocabulary.
  std::optional<KeptWords> kept_;
  std::uint64_t vocabulary_words_ = 0;

  // This rank's part of the outputs.
  std::uint64_t tokens_ = 0;
  std::uint64_t unknown_tokens_ = 0;
  std::uint64_t replaced_tokens_ = 0;
  std::uint64_t id_offset_ = 0;
  std::uint64_t ids_before_ = 0;
  std::uint64_t line_ends_before_ = 0;
  StopReason written_;

  // The time each phase takes, for --verbose.
  double phase_start_ = 0;
  double converting_ = 0;
  double with_owners_ = 0;  // in the calls to the owners: exchanging and indexing
  double with_owners_before_writing_ = 0;
  double writing_ = 0;
};

int DistributedRun::fail_before_writing() {
  if (lead_) files_.remove_created();
  return kExitFailure;
}

int DistributedRun::exchange_failed() {
  if (lead_) complain("too many words to exchange between the ranks at once: use more ranks");
  return kExitFailure;
}

// Rank 0 reports `state`, the reason of rank `rank` to stop, with `bytes`
// from it.
void DistributedRun::report(const StopReason::State& state, std::uint64_t bytes, std::size_t rank) {
  if (!lead_) return;
  const bool reading = state.kind == StopReason::Kind::kReadError;
  if ((reading || state.kind == StopReason::Kind::kWriteError) && state.output == kScratch) {
    complain("error %s the scratch files of rank %zu beside %s %s: %s", reading ? "reading" : "writing", rank,
             files_.output(FileSet::kIds).role, quote(files_.output(FileSet::kIds).path).c_str(),
             std::strerror(state.error));
  } else if (state.kind == StopReason::Kind::kInputShrank) {
    // A rank saw its range end early; the file tells how far it reaches now.
    StopReason shrank;
    shrank.set(StopReason::Kind::kInputShrank, 0, 0, kNone);
    check_input_size(files_, shrank);
    report_stop(shrank.state(), files_, Vocabulary::kMaxWords);
  } else {
    StopReason::State whole = state;
    whole.bytes = bytes;
    report_stop(whole, files_, Vocabulary::kMaxWords);
  }
}

// Reports on rank 0 the first rank's reason to stop, if any rank has one;
// true when all go on.
bool DistributedRun::all_go_on(const StopReason& stop) {
  const StopReason::State mine = stop.state();
  const std::vector<std::uint64_t> states = ranks_.gather_all(pack(mine));
  const std::vector<std::uint64_t> bytes = ranks_.gather_all(mine.bytes);
  for (std::size_t r = 0; r < states.size(); ++r) {
    const StopReason::State state = unpack(states[r]);
    if (state.kind == StopReason::Kind::kNone) continue;
    report(state, bytes[r], r);
    return false;
  }
  return true;
}

TokenReader::Source DistributedRun::source_of(const Round& round) const {
  return TokenReader::Source{.fd = input_fd_,
                             .positioned = true,
                             .offset = round.begin,
                             .size = round.end - round.begin,
                             .range = true,
                             .starts_input = round.begin == 0};
}

// Bytes `begin` to `end` of this rank's stream, read again, followed by
// the padding a TokenReader needs.
std::string DistributedRun::stream_bytes(std::uint64_t begin, std::uint64_t end) {
  StreamRounds stream(share_.pieces, line_feeds_, options_.decompress, static_cast<std::size_t>(slice_bytes_),
                      end);
  std::string bytes;
  StopReason stop;
  while (stream.next(static_cast<std::size_t>(slice_bytes_), stop)) {
    const std::uint64_t from = std::max(begin, stream.begin());
    const std::uint64_t to = stream.begin() + stream.size();
    if (to > from) bytes.append(stream.data() + (from - stream.begin()), static_cast<std::size_t>(to - from));
  }
  bytes.append(TokenReader::kPadding, '\0');
  return bytes;
}

// Rank 0 opens and checks every file as wordids does, without emptying
// the outputs; then the others open them. False after a report: nothing
// has been created or emptied.
// Rank 0 opens and checks the files as wordids does, then tells the others
// what they are; they open the same paths, and every rank must have the
// same files before any output is emptied. False after the one report.
bool DistributedRun::open_on_every_rank() {
  const std::uint64_t ok = lead_ ? (open_on_lead() ? 1 : 0) : 1;
  if (ranks_.broadcast(ok) == 0) return false;
  share_stream_names();
  replacing_ = ranks_.broadcast(lead_ && files_.vocabulary_replaces_input() ? 1 : 0) != 0;
  write_vocabulary_ = !(replacing_ && options_.frozen);
  vocabulary_path_ = options_.vocabulary;
  if (replacing_ && write_vocabulary_) {
    vocabulary_path_ = ranks_.broadcast(lead_ ? files_.replacement().path() : std::string());
  }
  if (!open_the_same_files()) return false;
  seed_ = ranks_.broadcast(WordHash::random_seed());
  return true;
}

// Rank 0: the files opened and checked, a list read, and the files that
// every rank must share found fit for it. False after a message.
bool DistributedRun::open_on_lead() {
  if (!files_.open(false)) return false;
  if (options_.files0_from) {
    streams_ = true;
    line_feeds_ = true;
    if (!read_list()) {
      files_.remove_created();
      return false;
    }
  }
  const std::optional<std::string> problem = unshared_file();
  if (!problem) return true;
  FileSet::report_opening_failed();
  complain("%s", problem->c_str());
  files_.remove_created();
  return false;
}

// Why a file of the run cannot be every rank's, if one cannot; notes one
// compressed input, which one rank reads as a stream.
std::optional<std::string> DistributedRun::unshared_file() {
  // A list itself is rank 0's alone: any file, a pipe too.
  if (!options_.files0_from) {
    if (!files_.input().is_regular() || files_.input().standard >= 0) {
      return std::string("input file ") + quote(files_.input().path) + " must be a regular file that every rank can read";
    }
    if (!files_.input_sized()) {
      // The ranges of the ranks come from its size.
      return std::string("input file ") + quote(files_.input().path) +
             " does not tell its size (as the proc file system's files do not): convert it with wordids";
    }
    if (options_.records || (options_.decompress && Decompressor::starts_compressed(files_.input().fd, 0))) {
      // One compressed input, or one of JSON Lines: one rank reads it, as a
      // list of one file read as it is, without a line feed added.
      streams_ = true;
      names_ = {options_.input};
      shared_ = {{.size = files_.input_size(), .whole = true}};
    }
  }
  if (options_.vocabulary_in != nullptr && !files_.vocabulary_in().is_regular()) {
    return std::string(files_.vocabulary_in().role) + " " + quote(files_.vocabulary_in().path) +
           " must be a regular file that every rank can read";
  }
  for (const RunFile* output : files_.outputs()) {
    if (!output->is_regular() || output->standard >= 0) {
      return std::string(output->role) + " " + quote(output->path) + " must be a regular file that every rank can write";
    }
  }
  return std::nullopt;
}

// The files to read as streams, with their sizes, from rank 0.
void DistributedRun::share_stream_names() {
  streams_ = ranks_.broadcast(streams_ ? 1 : 0) != 0;
  line_feeds_ = ranks_.broadcast(line_feeds_ ? 1 : 0) != 0;
  if (streams_) {
    constexpr std::uint64_t kWhole = std::uint64_t{1} << 63;
    std::string names;
    std::string sizes;
    for (std::size_t f = 0; lead_ && f < names_.size(); ++f) {
      names += names_[f];
      names += '\0';
      const std::uint64_t size = shared_[f].size | (shared_[f].whole ? kWhole : 0);
      sizes.append(reinterpret_cast<const char*>(&size), 8);
    }
    names = ranks_.broadcast(names);
    sizes = ranks_.broadcast(sizes);
    if (!lead_) {
      for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        names_.push_back(names.substr(at, end - at));
        at = end + 1;
      }
      for (std::size_t f = 0; f < names_.size(); ++f) {
        std::uint64_t size = 0;
        std::memcpy(&size, sizes.data() + 8 * f, 8);
        shared_.push_back({.size = size & ~kWhole, .whole = (size & kWhole) != 0});
      }
    }
  }
}

// The other ranks open the same paths, and check that they are the same
// files (the same size and time as rank 0's); a failure on any rank is
// reported once, by rank 0. False then.
bool DistributedRun::open_the_same_files() {
  const auto stamp = [](const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  };
  input_size_ = ranks_.broadcast(files_.input_size());
  const std::uint64_t input_time = ranks_.broadcast(lead_ ? stamp(files_.input().st) : 0);
  const bool has_vocabulary_in = options_.vocabulary_in != nullptr;
  const std::uint64_t vocabulary_in_size =
      ranks_.broadcast(lead_ && has_vocabulary_in ? static_cast<std::uint64_t>(files_.vocabulary_in().st.st_size) : 0);
  const std::uint64_t vocabulary_in_time =
      ranks_.broadcast(lead_ && has_vocabulary_in ? stamp(files_.vocabulary_in().st) : 0);
  std::uint64_t failure = 0;  // (1 + index of the file) << 32 | errno
  constexpr std::uint64_t kInputFailure = 1;
  constexpr std::uint64_t kVocabularyInFailure = 2 + FileSet::kMaxOutputs;
  if (lead_) {
    input_fd_ = files_.input().fd;
    vocabulary_in_fd_ = files_.vocabulary_in().fd;
    for (int i = 0; i < FileSet::kMaxOutputs; ++i) output_fds_[static_cast<std::size_t>(i)] = files_.output(i).fd;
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
    // Streams are opened by name as they are read.
    if (!streams_) input_fd_ = open_same(options_.input, input_size_, input_time, kInputFailure);
    if (failure == 0 && has_vocabulary_in) {
      vocabulary_in_fd_ = open_same(options_.vocabulary_in, vocabulary_in_size, vocabulary_in_time, kVocabularyInFailure);
    }
    for (int i = 0; i < FileSet::kMaxOutputs && failure == 0; ++i) {
      if (!files_.has_output(i) || (i == FileSet::kVocabulary && !write_vocabulary_)) continue;
      const char* path = i == FileSet::kVocabulary ? vocabulary_path_.c_str() : files_.output(i).path;
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) failure = (std::uint64_t{2 + static_cast<unsigned>(i)} << 32) | static_cast<std::uint32_t>(errno);
      output_fds_[static_cast<std::size_t>(i)] = fd;
    }
  }
  const std::vector<std::uint64_t> failures = ranks_.gather_all(failure);
  for (std::size_t r = 0; r < failures.size(); ++r) {
    if (failures[r] == 0) continue;
    if (lead_) {
      const std::size_t which = failures[r] >> 32;
      const RunFile& file = which == kInputFailure          ? files_.input()
                            : which == kVocabularyInFailure ? files_.vocabulary_in()
                                                            : files_.output(static_cast<int>(which - 2));
      FileSet::report_opening_failed();
      complain("cannot open %s %s on rank %zu: %s", file.role, quote(file.path).c_str(), r,
               std::strerror(static_cast<int>(failures[r] & 0xFFFFFFFF)));
      files_.remove_created();
    }
    return false;
  }
  return true;
}

// Rank 0: the files of the list, checked as wordids checks them, each a
// regular file that every rank can read; with --decompress, a compressed
// one is not cut. False after a report.
bool DistributedRun::read_list() {
  InputList list;
  if (!list.read(files_.input()) || !list.check(files_.outputs())) return false;
  for (const std::string& name : list.names()) {
    // Looked at before it is opened: a FIFO is never opened.
    struct stat st {};
    const int fd = ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                       ? ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)
                       : -1;
    const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // A compressed file, or JSON Lines, goes whole to one rank: records
    // are never cut.
    const bool whole = regular && (options_.records || (options_.decompress && Decompressor::starts_compressed(fd, 0)));
    if (fd >= 0) ::close(fd);
    if (!regular || name == "-") {
      FileSet::report_opening_failed();
      complain("input file %s must be a regular file that every rank can read", quote(name).c_str());
      return false;
    }
    names_.push_back(name);
    shared_.push_back({.size = static_cast<std::uint64_t>(st.st_size), .whole = whole});
  }
  return true;
}

// Streams: each rank's share of the files, and its numbers of slices, one
// a round: as many as its share would take in rounds of a slice, four
// times over, with compressed bytes taken to inflate to four times as many
// (inflated text: gzip 3 to 4 times, zstd and xz somewhat more). A slice
// is larger for a larger input, as with one input. False after a report.
bool DistributedRun::plan_streams() {
  share_ = share_of(names_, shared_, plan_shares(shared_, rank_count_), my_rank_);
  const std::uint64_t failed = ranks_.min(share_.failure ? my_rank_ : kNone);
  if (failed != kNone) {
    if (my_rank_ == failed) report_input_failure(*share_.failure, names_[share_.failure->piece]);
    return false;
  }
  constexpr std::uint64_t kInflation = 4;
  std::uint64_t estimate = 0;
  for (std::size_t p = 0; p < share_.pieces.size(); ++p) {
    const InputStream::Piece& piece = share_.pieces[p];
    const SharedFile& file = shared_[share_.files[p]];
    const std::uint64_t end = piece.end == InputStream::kToEnd ? file.size : piece.end;
    estimate += (end - piece.begin) * (file.whole ? kInflation : 1);
  }
  const std::vector<std::uint64_t> estimates = ranks_.gather_all(estimate);
  std::uint64_t total = 0;
  for (const std::uint64_t bytes : estimates) total += bytes;
  slice_bytes_ =
      std::max<std::uint64_t>(settings_.slice_bytes, total / (FirstAppearances::kMaxSlices / 8) + 1);
  max_round_bytes_ = std::min<std::uint64_t>(settings_.max_round_bytes, FirstAppearances::kMaxRoundBytes);
  std::uint64_t slices = 0;
  for (const std::uint64_t bytes : estimates) slices += bytes / slice_bytes_ + 1;
  const std::uint64_t each = FirstAppearances::kMaxSlices / slices;
  first_slices_.assign(rank_count_ + 1, 0);
  for (std::size_t r = 0; r < rank_count_; ++r)
    first_slices_[r + 1] = first_slices_[r] + (estimates[r] / slice_bytes_ + 1) * each;
  if (slice_bytes_ <= max_round_bytes_ && each > 0) return true;
  if (lead_) {
    FileSet::report_opening_failed();
    complain("the input files are too large for wordids-mpi (%s bytes at most)",
             Progress::grouped(max_round_bytes_ * (FirstAppearances::kMaxSlices / 8)).c_str());
  }
  return false;
}

// Slices of the size set, or larger, so that the run has fewer than the
// most slices there can be; a round is at most that many bytes. False
// after a report when the input is too large for that.
bool DistributedRun::plan_slices() {
  if (streams_) return plan_streams();
  slice_bytes_ = std::max<std::uint64_t>(settings_.slice_bytes, input_size_ / (FirstAppearances::kMaxSlices / 2) + 1);
  max_round_bytes_ = std::min<std::uint64_t>(settings_.max_round_bytes, FirstAppearances::kMaxRoundBytes);
  if (slice_bytes_ <= max_round_bytes_) return true;
  if (lead_) {
    FileSet::report_opening_failed();
    complain("input file %s is too large for wordids-mpi (%s bytes at most)", quote(options_.input).c_str(),
             Progress::grouped(max_round_bytes_ * (FirstAppearances::kMaxSlices / 2)).c_str());
  }
  return false;
}

// The starting vocabulary: every rank reads all of it and keeps the words
// it owns; then what the options ask of it. A fault is reported once, from
// the rank that saw the first faulty line. False after a report.
bool DistributedRun::load_starting_share() {
  // A frozen vocabulary whose missing words are dropped or replaced takes
  // none: its owners hold the starting words only.
  const bool take_new_words = !options_.frozen || options_.unknown == UnknownWords::Action::kStop;
  owners_ = std::make_unique<WordOwners>(ranks_, seed_, options_.counts != nullptr || options_.by_count(), take_new_words,
                                         settings_.known_words);
  VocabularyShare share;
  share.keep = [&](std::uint64_t hash) { return WordOwners::owner_of(hash, rank_count_) == my_rank_; };
  if (options_.vocabulary_in != nullptr) {
    const VocabularyFileError error = load_vocabulary(vocabulary_in_fd_, owners_->words(), 0, &share);
    // The first line at fault (a read error before any), and its rank.
    const std::uint64_t line = error ? error.line : kNone;
    const std::uint64_t first_line = ranks_.min(line);
    if (first_line != kNone) {
      const std::uint64_t reporter = ranks_.min(line == first_line ? my_rank_ : kNone);
      if (my_rank_ == reporter) report_vocabulary_file(files_.vocabulary_in(), error);
      return false;
    }
  }
  initial_words_ = share.words;
  initial_bytes_ = share.bytes;

  if (options_.max_words_given && initial_words_ > options_.max_words) {
    if (lead_) report_more_than_max_words(initial_words_, options_.max_words, files_.vocabulary_in());
    return false;
  }
  unknown_id_ = options_.unknown_id;
  const bool replacing_unknown =
      (options_.frozen || options_.pruning()) && options_.unknown == UnknownWords::Action::kReplace;
  if (replacing_unknown && options_.unknown_is_word) {
    const Vocabulary& owned = owners_->words();
    const WordId local = owned.find(options_.unknown_word, owned.hash(options_.unknown_word));
    unknown_id_ = ranks_.min(local == Vocabulary::kNoWordId ? kNone : share.ids[static_cast<std::size_t>(local)]);
  }
  if (replacing_unknown && unknown_id_ >= initial_words_) {
    if (lead_ && options_.unknown_is_word) report_unknown_word_missing(options_.unknown_word, files_.vocabulary_in());
    if (lead_ && !options_.unknown_is_word) {
      report_unknown_id_missing(options_.unknown_id, initial_words_, files_.vocabulary_in());
    }
    return false;
  }
  const std::size_t u16_words = max_words_of(IdFormat::kU16, Vocabulary::kMaxWords);
  if (options_.ids_format == IdFormat::kU16 && initial_words_ > u16_words) {
    if (lead_) report_too_many_for_u16(initial_words_, files_.vocabulary_in());
    return false;
  }
  owners_->adopt_starting_words(share.ids);
  return true;
}

// Pass 1: this rank's byte range, or its stream, a round at a time. A
// round is converted with its own local ids (first appearance in the
// round) into the scratch files of tokens and line ends, its words go to
// their owners, and where each is held goes to a third, with its count;
// its words, to a fourth. Then the round's table is emptied: what a rank
// holds is its share of the owners' table and one round. False when the
// exchange failed.
// The state of one pass over the rank's input in rounds: where the rounds
// come from (its range in slices, or its stream), the scratch outputs they
// go to, and the table and counts each round fills in turn.
struct DistributedRun::RoundsPass {
  std::optional<ChunkSource> range_slices;
  std::uint64_t my_slices = 0;
  std::optional<StreamRounds> stream;
  std::optional<OutputFile> tokens_out;
  std::optional<OutputFile> line_ends_out;
  std::optional<OutputFile> places_out;
  std::optional<OutputFile> words_out;
  // The rank's tokens so far, as the line ends count them.
  std::uint64_t tokens_so_far = 0;
  ConversionSettings settings;
  std::vector<WordOwners::Place> places;
  std::vector<std::pair<std::size_t, std::uint64_t>> piece_ends;
  // A stream begins the input when the streams of the ranks before it are
  // empty: a line feed as its first byte is then a line end.
  bool stream_starts_input = false;
  // One table and one count for every round, emptied in between: fresh
  // memory costs a page fault a page, which the rounds would pay again and
  // again.
  Vocabulary table;
  WordCounts counts;
  // A round takes as many slices as hold about round_words words at the
  // density of the round before: few in a text rich in new words, where the
  // round's table and buffers would grow, many in one poor in them, where
  // each round would send the same words again.
  std::uint64_t next_slice = 0;
  std::uint64_t slices_per_round = 1;
  std::uint64_t most_slices_per_round = 1;

  explicit RoundsPass(std::uint64_t seed) : table(Vocabulary::kMaxWords, seed) {}
};

// Every round of the rank's input, each converted with -T threads into the
// scratch files and its distinct words sent to their owners; the ranks go
// round by round together. False when the exchange failed.
bool DistributedRun::convert_rounds() {
  phase_start_ = Communicator::seconds();
  stop_.reset();
  rounds_.clear();
  file_ends_.clear();
  piece_ends_.clear();
  out_of_rounds_ = false;
  RoundsPass pass(seed_);
  open_round_input(pass);
  open_round_scratch(pass);
  pass.settings.threads = options_.threads;
  pass.settings.lines = options_.lines;
  pass.settings.seed = seed_;
  pass.most_slices_per_round = std::max<std::uint64_t>(1, max_round_bytes_ / slice_bytes_);
  for (std::uint64_t i = 0;; ++i) {
    pass.table.clear();
    pass.counts.clear();
    Round round;
    TokenReader::Source source;
    const bool has_round = next_round(pass, i, round, source);
    Vocabulary* words = has_round ? convert_round(pass, round, source) : nullptr;
    if (pass.stream) note_piece_ends(pass, round, has_round);
    if (stop_.stopped()) words = nullptr;
    const double started = Communicator::seconds();
    const bool exchanged =
        owners_->exchange_round(words, &pass.counts, words != nullptr ? rounds_.back().first_slice : 0, pass.places);
    with_owners_ += Communicator::seconds() - started;
    if (!exchanged) return false;
    if (words) keep_places(pass, *words);
    if (!rounds_.empty() && i + 1 == rounds_.size()) {
      rounds_.back().tokens_end = pass.tokens_so_far;
      rounds_.back().line_ends_end = pass.line_ends_out->bytes_written() / 8;
      rounds_.back().words_end = pass.words_out->bytes_written();
    }
    // Every rank stops after the same round when one cannot go on, and all
    // go on while one has bytes left.
    const bool stopped = stop_.stopped() || out_of_rounds_;
    const bool more = !stopped && (pass.stream ? !pass.stream->ended() : pass.next_slice < pass.my_slices);
    const std::uint64_t going = ranks_.sum((stopped ? std::uint64_t{1} << 32 : 0) | (more ? 1 : 0));
    if ((going >> 32) != 0 || going == 0) break;
  }
  if (pass.stream) end_stream_pass(pass);
  if (pass.tokens_out) {
    pass.tokens_out->close();
    pass.line_ends_out->close();
    pass.places_out->close();
    pass.words_out->close();
  }
  return true;
}

// The rank's share as a stream, or its byte range of the input in slices
// numbered across the ranks in input order.
void DistributedRun::open_round_input(RoundsPass& pass) {
  if (streams_) {
    // A rank past a failure before its share reads nothing.
    std::vector<InputStream::Piece> pieces = past_failure_ ? std::vector<InputStream::Piece>{} : share_.pieces;
    pass.stream.emplace(std::move(pieces), line_feeds_, options_.decompress, static_cast<std::size_t>(slice_bytes_),
                        stream_limit_, options_.records ? &*options_.records : nullptr);
    return;
  }
  const ChunkSource whole({.fd = input_fd_, .size = input_size_}, (input_size_ + rank_count_ - 1) / rank_count_);
  range_ = input_size_ == 0 ? ChunkSource::Range{0, 0}
                            : ChunkSource::Range{whole.cut_before(my_rank_, stop_), whole.cut_before(my_rank_ + 1, stop_)};
  pass.range_slices.emplace(TokenReader::Source{.fd = input_fd_,
                                                .positioned = true,
                                                .offset = range_.begin,
                                                .size = range_.end - range_.begin,
                                                .range = true},
                            slice_bytes_);
  pass.my_slices = range_.end > range_.begin ? pass.range_slices->chunk_count() : 0;
  const std::vector<std::uint64_t> slices_of_ranks = ranks_.gather_all(pass.my_slices);
  first_slices_.assign(rank_count_ + 1, 0);
  for (std::size_t r = 0; r < rank_count_; ++r) first_slices_[r + 1] = first_slices_[r] + slices_of_ranks[r];
}

void DistributedRun::open_round_scratch(RoundsPass& pass) {
  scratch_ = std::make_unique<RankScratch>(options_.ids);
  if (!scratch_->opened()) {
    stop_.set(StopReason::Kind::kWriteError, errno, kScratch);
    return;
  }
  pass.tokens_out.emplace(own_descriptor(scratch_->tokens, stop_, kScratch), &stop_, kScratch);
  pass.line_ends_out.emplace(own_descriptor(scratch_->line_ends, stop_, kScratch), &stop_, kScratch);
  pass.places_out.emplace(own_descriptor(scratch_->places, stop_, kScratch), &stop_, kScratch);
  pass.words_out.emplace(own_descriptor(scratch_->words, stop_, kScratch), &stop_, kScratch);
}

// The next round's bytes: from the range, or the stream; a stream's round
// takes the next number of the rank's slices. False when this rank has no
// round (it goes on with the others all the same).
bool DistributedRun::next_round(RoundsPass& pass, std::uint64_t i, Round& round, TokenReader::Source& source) {
  bool has_round = false;
  if (pass.stream) {
    StreamRounds& stream = *pass.stream;
    const std::uint64_t number = first_slices_[my_rank_] + rounds_.size();
    if (!stream.ended() && !stop_.stopped() && number == first_slices_[my_rank_ + 1]) out_of_rounds_ = true;
    if (!stream.ended() && !stop_.stopped() && !out_of_rounds_) {
      has_round = stream.next(static_cast<std::size_t>(pass.slices_per_round * slice_bytes_), stop_);
      round.first_slice = number;
      round.begin = stream.begin();
      round.end = stream.begin() + stream.size();
    }
    if (i == 0) {
      const std::vector<std::uint64_t> bytes = ranks_.gather_all(has_round ? round.end : 0);
      pass.stream_starts_input = std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(my_rank_),
                                             [](std::uint64_t n) { return n == 0; });
    }
    source = {.data = stream.data(),
              .size = round.end - round.begin,
              .range = true,
              .starts_input = round.begin == 0 && pass.stream_starts_input};
    return has_round;
  }
  if (pass.next_slice >= pass.my_slices || stop_.stopped()) return false;
  round.first_slice = first_slices_[my_rank_] + pass.next_slice;
  const std::uint64_t last = std::min(pass.my_slices, pass.next_slice + pass.slices_per_round);
  // From cut to cut: a word may cover whole slices, at either end.
  round.begin = pass.range_slices->cut_before(pass.next_slice, stop_);
  round.end = pass.range_slices->cut_before(last, stop_);
  // The slices after `last` that begin before the round's end lie in a
  // word that runs past them: their first cut is the round's end too,
  // where the next round begins, without looking for it again.
  pass.next_slice = std::max(last, std::min(pass.my_slices, (round.end - range_.begin) / slice_bytes_));
  source = source_of(round);
  return true;
}

// Converts the round into the scratch files, with the round's table; sizes
// the next round by this one's density of words. The table, unless the
// round had nothing to convert.
Vocabulary* DistributedRun::convert_round(RoundsPass& pass, Round& round, const TokenReader::Source& source) {
  Vocabulary* words = nullptr;
  round.places_begin = rounds_.empty() ? 0 : rounds_.back().places_begin + rounds_.back().words;
  round.tokens_begin = pass.tokens_so_far;
  round.line_ends_begin = pass.line_ends_out->bytes_written() / 8;
  round.words_begin = pass.words_out->bytes_written();
  if (!stop_.stopped() && round.end > round.begin) {
    words = &pass.table;
    // About as many words as the round before: a table that need not grow.
    if (!rounds_.empty()) {
      const Round& before = rounds_.back();
      words->reserve(before.words + before.words / 4, (before.words_end - before.words_begin) * 5 / 4);
    }
    IdOutput out{*pass.tokens_out, IdFormat::kU32, &*pass.line_ends_out, pass.tokens_so_far};
    convert_ids(source, out, *words, &pass.counts, stop_, pass.settings);
    pass.tokens_so_far = out.ids_written;
  }
  const std::uint64_t slices = pass.stream ? std::max<std::uint64_t>(1, (round.end - round.begin) / slice_bytes_)
                                           : pass.next_slice - (round.first_slice - first_slices_[my_rank_]);
  const std::uint64_t dense = std::max<std::uint64_t>(1, pass.table.size());
  pass.slices_per_round = std::clamp<std::uint64_t>(slices * settings_.round_words / dense, 1,
                                                    std::min(pass.most_slices_per_round, slices * 4));
  rounds_.push_back(round);
  return words;
}

// Where the pieces that ended in the rounds so far end in the stream; with
// the per-file index, the tokens before each whole file's end.
void DistributedRun::note_piece_ends(RoundsPass& pass, const Round& round, bool has_round) {
  pass.piece_ends.clear();
  pass.stream->take_piece_ends(pass.piece_ends);
  for (const auto& [piece, end] : pass.piece_ends) piece_ends_.push_back(end);
  if (options_.file_offsets == nullptr) return;
  for (const auto& [piece, end] : pass.piece_ends) {
    if (share_.pieces[piece].end != InputStream::kToEnd) continue;  // not the file's end
    const std::uint64_t in_round = end > round.begin && has_round ? end - round.begin : 0;
    file_ends_.emplace_back(share_.files[piece], (has_round ? round.tokens_begin : pass.tokens_so_far) +
                                                     kept_tokens_in(pass.stream->data(), static_cast<std::size_t>(in_round)));
  }
}

// The round's words where their owners hold them, with their counts, and
// the words themselves, to the scratch files.
void DistributedRun::keep_places(RoundsPass& pass, const Vocabulary& words) {
  Round& last_round = rounds_.back();
  last_round.words = static_cast<std::uint32_t>(pass.places.size());
  for (std::uint32_t w = 0; w < last_round.words; ++w) {
    char* p = pass.places_out->reserve(12);
    const std::uint32_t record[3] = {pass.places[w].owner, pass.places[w].index,
                                     static_cast<std::uint32_t>(pass.counts[static_cast<WordId>(w)])};
    std::memcpy(p, record, 12);
    pass.places_out->commit(p + 12);
  }
  pass.words_out->write(words.text());
}

// This rank's part of the streams, what it read, and what stopped it.
void DistributedRun::end_stream_pass(RoundsPass& pass) {
  const InputStream& stream = pass.stream->stream();
  const std::uint64_t converted = rounds_.empty() ? 0 : rounds_.back().end;
  const std::uint64_t before = ranks_.exclusive_sum(converted);
  range_ = {before, before + converted};
  files_read_ = 0;
  for (std::size_t p = 0; p < stream.pieces_done(); ++p) {
    if (share_.pieces[p].end == InputStream::kToEnd) ++files_read_;
  }
  disk_bytes_ = stream.disk_bytes();
  pass_failure_.reset();
  if (const InputStream::Failure* failure = stream.failure()) {
    pass_failure_.emplace(stream.name(failure->piece), *failure);
  }
}

// After a pass that stopped: whether the input could not be read to its
// end, and what to convert again is set: the bytes of the input, or of
// the streams, before the failure.
bool DistributedRun::input_cut_short() {
  if (streams_) return stream_cut_short();
  const std::uint64_t end = whole_words_before_failure();
  if (end == kNone) return false;
  input_size_ = end;
  return true;
}

// Streams: when what stopped the pass is a stream that failed (a file
// that vanished, could not be read, or whose compressed bytes are corrupt
// or cut short), the streams of the ranks before the first such rank are
// converted again, that rank's up to where its rounds ended (its whole
// words before the failure), and those of the ranks after it not at all.
// The first failure is reported at the end, by its rank.
bool DistributedRun::stream_cut_short() {
  const StopReason::State mine = stop_.state();
  const bool unreadable = mine.kind == StopReason::Kind::kReadError && mine.output == 0;
  const std::uint64_t other = ranks_.sum(mine.kind != StopReason::Kind::kNone && !unreadable ? 1 : 0);
  const std::uint64_t failed = ranks_.min(unreadable ? my_rank_ : kNone);
  if (other > 0 || failed == kNone) return false;
  if (!read_failure_) {
    read_failure_.emplace();
    read_failure_->kind = StopReason::Kind::kReadError;
    read_failure_rank_ = static_cast<std::size_t>(failed);
    if (my_rank_ == failed) stream_failure_ = pass_failure_;
  }
  // The failing rank reads its share again, up to its limit, so that the
  // files that end there (empty ones too) are in the per-file index.
  if (my_rank_ == failed) stream_limit_ = range_.end - range_.begin;
  if (my_rank_ > failed) past_failure_ = true;
  return true;
}

// After a pass that stopped: when what stopped it first is the input,
// unreadable or shorter than it was, the end of the bytes to convert
// again, as wordids converts them: the whole words before the first
// unreadable byte, or the bytes the input still has. kNone otherwise.
std::uint64_t DistributedRun::whole_words_before_failure() {
  const StopReason::State mine = stop_.state();
  const bool unreadable = mine.kind == StopReason::Kind::kReadError && mine.output == 0;
  const bool shrank = mine.kind == StopReason::Kind::kInputShrank;
  // Every rank's first unreadable byte; a rank stopped for another reason
  // stops the run as it is.
  const std::uint64_t other = ranks_.sum(mine.kind != StopReason::Kind::kNone && !unreadable && !shrank ? 1 : 0);
  const std::uint64_t failed_at = ranks_.min(unreadable ? mine.bytes : kNone);
  const bool any_shrank = ranks_.sum(shrank ? 1 : 0) > 0;
  if (other > 0) return kNone;
  std::uint64_t end = kNone;
  if (failed_at != kNone) {
    const std::uint64_t reader = ranks_.min(unreadable && mine.bytes == failed_at ? my_rank_ : kNone);
    end = ranks_.broadcast(my_rank_ == reader ? whole_words_end_before(input_fd_, failed_at) : 0,
                           static_cast<int>(reader));
  }
  if (any_shrank) {
    // The bytes it still has, if fewer than it had.
    struct stat st {};
    const std::uint64_t now = lead_ && ::fstat(input_fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : kNone;
    end = std::min(end, ranks_.broadcast(now));
  }
  if (end >= input_size_) return kNone;
  // The first rank's reason, reported at the end.
  const std::vector<std::uint64_t> states = ranks_.gather_all(pack(mine));
  const std::vector<std::uint64_t> bytes = ranks_.gather_all(mine.bytes);
  for (std::size_t r = 0; r < states.size() && !read_failure_; ++r) {
    if (unpack(states[r]).kind == StopReason::Kind::kNone) continue;
    read_failure_ = unpack(states[r]);
    read_failure_->bytes = bytes[r];
    read_failure_rank_ = r;
  }
  return end;
}

// The ids of the whole input, in order of first appearance; then what the
// options make of the words past the last id there may be.
bool DistributedRun::number_words() {
  std::vector<std::uint64_t> first_slice_of_rounds;
  std::vector<std::uint32_t> words_of_rounds;
  for (const Round& round : rounds_) {
    first_slice_of_rounds.push_back(round.first_slice);
    words_of_rounds.push_back(round.words);
  }
  firsts_.emplace(first_slices_, first_slice_of_rounds, words_of_rounds);
  most_rounds_ = 0;
  for (const std::uint64_t n : ranks_.gather_all(rounds_.size())) most_rounds_ = std::max(most_rounds_, n);
  const double started = Communicator::seconds();
  total_words_ = owners_->number(*firsts_, initial_words_, std::max<std::size_t>(1, settings_.round_words));
  with_owners_ += Communicator::seconds() - started;
  if (total_words_ == kNone) return false;
  converting_ = Communicator::seconds() - phase_start_ - with_owners_;
  phase_start_ = Communicator::seconds();
  with_owners_before_writing_ = with_owners_;

  // Past the limit, past u16, or any new word of a frozen vocabulary: it
  // is refused, dropped or replaced.
  frozen_ = options_.frozen;
  refusing_ = !frozen_ || options_.unknown == UnknownWords::Action::kStop;
  dropping_ = options_.unknown == UnknownWords::Action::kDrop;
  limit_ = frozen_ ? initial_words_ : max_words_of(options_.ids_format, settings_.max_words);
  if (frozen_) {
    refusal_ = StopReason::Kind::kUnknownWord;
  } else if (limit_ < settings_.max_words) {
    refusal_ = StopReason::Kind::kIdTooLarge;
  }
  const bool by_count = options_.by_count() && !frozen_;
  if (by_count) {
    // Words are refused here only past what the run can number; past u16,
    // once the words are chosen.
    limit_ = settings_.max_words;
    refusal_ = StopReason::Kind::kVocabularyFull;
  }
  full_ = refusing_ && total_words_ > limit_;
  vocabulary_words_ = frozen_ ? initial_words_ : total_words_;
  bool refused_here = full_ && firsts_->first_id() <= limit_ && limit_ < firsts_->first_id() + firsts_->marks();
  if (by_count && !full_) {
    if (!number_by_count()) return false;
    vocabulary_words_ = kept_->words();
    const std::size_t u16_words = max_words_of(IdFormat::kU16, Vocabulary::kMaxWords);
    if (options_.ids_format == IdFormat::kU16 && vocabulary_words_ > u16_words) {
      full_ = true;
      limit_ = u16_words;
      refusal_ = StopReason::Kind::kKeptPastU16;
      refused_here = false;
      for (std::uint64_t nth = 0; nth < firsts_->marks() && !refused_here; ++nth) {
        const std::uint32_t id = kept_->final_id(static_cast<std::size_t>(nth));
        refused_here = id != KeptWords::kPruned && id >= limit_;
      }
    }
  }
  // With a refused word, the ID file holds the ids before its first token:
  // the text of the ranks before the one where it first appears, and of
  // that one up to it.
  refuse_from_ = full_ ? limit_ : kNone;
  stopper_ = ranks_.min(refused_here ? my_rank_ : kNone);
  return true;
}

// A vocabulary by count: the new words to keep and their final ids, from
// the totals the ranks of their first appearances hold; then the owners
// learn them.
bool DistributedRun::number_by_count() {
  kept_.emplace(ranks_, options_.count_rule(), initial_words_, firsts_->totals());
  std::vector<std::uint64_t> first_ids = ranks_.gather_all(firsts_->first_id());
  first_ids.push_back(total_words_);
  const std::uint64_t first = firsts_->first_id();
  const double started = Communicator::seconds();
  const bool renumbered = owners_->renumber(
      first_ids,
      [&](std::uint64_t id) {
        const std::uint32_t final_id = kept_->final_id(static_cast<std::size_t>(id - first));
        return final_id == KeptWords::kPruned ? WordOwners::kAbsentId : std::uint64_t{final_id};
      },
      std::max<std::size_t>(1, settings_.round_words));
  with_owners_ += Communicator::seconds() - started;
  return renumbered;
}

// The final id of each word of round `i` (none past this rank's rounds),
// from its owner, with the word's count in the round. False when the
// exchange failed.
bool DistributedRun::ids_of_round(std::uint64_t i, std::vector<WordOwners::Place>& places,
                                  std::vector<std::uint32_t>& counts, std::vector<std::uint64_t>& ids) {
  places.clear();
  counts.clear();
  if (i < rounds_.size() && !stop_.stopped()) {
    const Round& round = rounds_[i];
    std::vector<std::uint32_t> records(std::size_t{3} * round.words);
    if (!read_exactly(scratch_->places, reinterpret_cast<char*>(records.data()), records.size() * 4,
                      static_cast<std::int64_t>(round.places_begin * 12))) {
      stop_.set(StopReason::Kind::kReadError, errno, kScratch);
    } else {
      for (std::size_t w = 0; w < round.words; ++w) {
        places.push_back({records[3 * w], records[3 * w + 1]});
        counts.push_back(records[3 * w + 2]);
      }
    }
  }
  const double asked = Communicator::seconds();
  const bool answered = owners_->ids_of(places, ids);
  with_owners_ += Communicator::seconds() - asked;
  return answered;
}

// Pass 2, first: the ids of each round's words, from their owners, kept in
// a scratch file for the writing, and the sizes: this rank's bytes of ID
// text, its ids and line ends, which place it in the files. The writing
// then needs no other rank. False when the exchange failed.
bool DistributedRun::size_parts() {
  const std::size_t width = id_width(options_.ids_format);
  const std::uint64_t header = options_.ids_format == IdFormat::kNpy ? npy::kHeaderSize : 0;
  const auto final_id = [&](std::uint64_t id) {
    if (id < initial_words_ || (refusing_ && id != WordOwners::kAbsentId)) return id;
    return dropping_ ? kDropped : unknown_id_;
  };
  std::uint64_t id_bytes = 0;
  std::uint64_t kept_ids = 0;
  std::uint64_t line_ends = 0;
  std::vector<WordOwners::Place> places;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint64_t> ids;
  OutputFile ids_out(own_descriptor(scratch_->ids, stop_, kScratch), &stop_, kScratch);
  for (std::uint64_t i = 0; i < most_rounds_; ++i) {
    if (!ids_of_round(i, places, counts, ids)) return false;
    if (i >= rounds_.size() || stop_.stopped()) continue;
    const Round& round = rounds_[i];
    for (std::size_t w = 0; w < ids.size(); ++w) {
      const std::uint64_t count = counts[w];
      tokens_ += count;
      const std::uint64_t id = final_id(ids[w]);
      char* p = ids_out.reserve(8);
      std::memcpy(p, &id, 8);
      ids_out.commit(p + 8);
      if (id != ids[w]) {
        unknown_tokens_ += count;
        if (!dropping_) replaced_tokens_ += count;
      }
      if (id == kDropped) continue;
      kept_ids += count;
      id_bytes += count * (width == 0 ? id_text::id_size(static_cast<WordId>(id)) : width);
    }
    const std::uint64_t round_line_ends = round.line_ends_end - round.line_ends_begin;
    line_ends += round_line_ends;
    if (width == 0) id_bytes += round_line_ends;
  }
  ids_out.close();
  id_offset_ = header + ranks_.exclusive_sum(id_bytes);
  ids_before_ = ranks_.exclusive_sum(kept_ids);
  line_ends_before_ = ranks_.exclusive_sum(line_ends);
  return true;
}

// Then the ids, round by round, at this rank's place in the ID file, and
// the line ends in the offsets file; the .npy headers, with the lengths of
// what all ranks wrote.
void DistributedRun::write_ids() {
  const std::size_t width = id_width(options_.ids_format);
  const bool npy = options_.ids_format == IdFormat::kNpy;
  const std::uint64_t header = npy ? npy::kHeaderSize : 0;
  if (stop_.stopped()) written_.set(stop_.state());
  std::uint64_t ids_written = 0;
  std::uint64_t line_ends_written = 0;
  // The ids before the ends of this rank's files, as the writing comes to
  // them. One input ends after the last rank's tokens, once converted whole.
  if (options_.file_offsets != nullptr && !streams_ && my_rank_ + 1 == rank_count_ && !read_failure_) {
    file_ends_.assign(1, {0, rounds_.empty() ? 0 : rounds_.back().tokens_end});
  }
  IdsAtTokens file_ends;
  for (const auto& [file, tokens] : file_ends_) file_ends.tokens.push_back(tokens);
  {
    OutputFile ids_file(own_descriptor(output_fds_[FileSet::kIds], written_, FileSet::kIds), &written_, FileSet::kIds);
    ids_file.write_at(id_offset_);
    std::optional<OutputFile> offsets;
    if (options_.offsets != nullptr) {
      offsets.emplace(own_descriptor(output_fds_[FileSet::kOffsets], written_, FileSet::kOffsets), &written_,
                      FileSet::kOffsets);
      offsets->write_at(header + line_ends_before_ * 8);
    }
    IdOutput out{ids_file, options_.ids_format, offsets ? &*offsets : nullptr, ids_before_};
    const bool write_ids = !full_ || (stopper_ != kNone && my_rank_ <= stopper_);
    bool refused = !write_ids;
    std::vector<std::uint64_t> ids;
    std::vector<id_text::Entry> entries;
    for (std::size_t i = 0; i < rounds_.size() && !refused && !stop_.stopped() && !written_.stopped(); ++i) {
      const Round& round = rounds_[i];
      ids.resize(round.words);
      if (!read_exactly(scratch_->ids, reinterpret_cast<char*>(ids.data()), std::size_t{8} * round.words,
                        static_cast<std::int64_t>(round.places_begin * 8))) {
        written_.set(StopReason::Kind::kReadError, errno, kScratch);
        break;
      }
      entries.resize(ids.size());
      for (std::size_t w = 0; w < ids.size(); ++w) {
        if (width == 0 && ids[w] < refuse_from_ && ids[w] != kDropped) {
          entries[w] = id_text::entry_of(static_cast<WordId>(ids[w]));
        }
      }
      refused = rewrite_round(*scratch_, round, ids, entries, refuse_from_, out, written_, file_ends);
    }
    // The files that end after the last token, or in a share with none.
    if (!refused && !stop_.stopped() && !written_.stopped()) file_ends.reach(kNone, out.ids_written);
    if (stop_.stopped() && !written_.stopped()) written_.set(stop_.state());
    ids_written = out.ids_written - ids_before_;
    line_ends_written = out.line_ends;
    ids_file.close();
    if (offsets) offsets->close();
  }
  if (options_.file_offsets != nullptr) write_file_offsets(file_ends);
  const std::uint64_t total_ids = ranks_.sum(ids_written);
  const std::uint64_t total_line_ends = ranks_.sum(line_ends_written);
  if (npy && lead_) {
    OutputFile ids_file(own_descriptor(output_fds_[FileSet::kIds], written_, FileSet::kIds), &written_, FileSet::kIds);
    ids_file.patch(0, npy::header("<u4", total_ids));
    ids_file.close();
    if (options_.offsets != nullptr) {
      OutputFile offsets(own_descriptor(output_fds_[FileSet::kOffsets], written_, FileSet::kOffsets), &written_,
                         FileSet::kOffsets);
      offsets.patch(0, npy::header("<u8", total_line_ends));
      offsets.close();
    }
  }
}

// The per-file index: each rank the ids before the ends of its files that
// the ID file holds whole, at their places in the list; rank 0 its .npy
// header, with the number of them all.
void DistributedRun::write_file_offsets(const IdsAtTokens& ends) {
  const bool npy = options_.ids_format == IdFormat::kNpy;
  const std::uint64_t header = npy ? npy::kHeaderSize : 0;
  const std::uint64_t total = ranks_.sum(ends.ids.size());
  OutputFile out(own_descriptor(output_fds_[FileSet::kFileOffsets], written_, FileSet::kFileOffsets),
                 &written_, FileSet::kFileOffsets);
  out.write_at(header + 8 * (file_ends_.empty() ? 0 : file_ends_.front().first));
  for (const std::uint64_t ids : ends.ids) {
    char* p = out.reserve(8);
    store_u64(p, ids);
    out.commit(p + 8);
  }
  if (lead_ && npy) out.patch(0, npy::header("<u8", total));
  out.close();
}

// Calls f(index, word) for each word of this rank's round `i`, from the
// scratch file of words; false after a read error.
template <class F>
bool DistributedRun::for_each_word_of(std::size_t i, F&& f) {
  const Round& round = rounds_[i];
  // Not zeroed first: a round may hold a word of many megabytes.
  const auto size = static_cast<std::size_t>(round.words_end - round.words_begin);
  const std::unique_ptr<char[]> bytes(new char[size]);
  if (!read_exactly(scratch_->words, bytes.get(), size, static_cast<std::int64_t>(round.words_begin))) {
    written_.set(StopReason::Kind::kReadError, errno, kScratch);
    return false;
  }
  const std::string_view text(bytes.get(), size);
  std::uint32_t index = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t line_feed = text.find('\n', at);
    f(index++, text.substr(at, line_feed - at));
    at = line_feed + 1;
  }
  return true;
}

// A refused word, and where its first token is, for the message; past
// u16, the word that would get the first id past it, and the words kept.
void DistributedRun::find_refused_word() {
  if (full_ && refusal_ == StopReason::Kind::kKeptPastU16) {
    std::string word;
    for (std::size_t i = 0; i < rounds_.size(); ++i) {
      for_each_word_of(i, [&](std::uint32_t index, std::string_view text) {
        if (!firsts_->is_first(i, index)) return;
        const std::uint64_t nth = firsts_->id_of(FirstAppearances::key_of(rounds_[i].first_slice, index)) -
                                  firsts_->first_id();
        if (kept_->final_id(static_cast<std::size_t>(nth)) == limit_) word = text;
      });
    }
    const std::uint64_t holder = ranks_.min(word.empty() ? kNone : my_rank_);
    refused_word_ = ranks_.broadcast(word, static_cast<int>(holder));
    refused_at_ = vocabulary_words_;
    return;
  }
  if (!full_ || refusal_ == StopReason::Kind::kVocabularyFull || stopper_ == kNone) return;
  if (my_rank_ == stopper_) {
    const std::uint64_t key = firsts_->key_of_id(limit_);
    const std::size_t i = firsts_->round_index_of(key);
    for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
      if (index == FirstAppearances::index_of(key)) refused_word_ = word;
    });
    if (streams_) {
      // The round read again: where the word is in it, and where the round
      // is in the streams.
      const Round& round = rounds_[i];
      const std::string bytes = stream_bytes(round.begin, round.end);
      const TokenReader::Source source{.data = bytes.data(), .size = round.end - round.begin, .range = true};
      const std::uint64_t at = round.begin + first_token_of(refused_word_, source, options_.lines);
      refused_at_ = range_.begin + at;
      // The piece that holds it: the pieces that end at or before it come
      // first.
      const std::size_t piece = static_cast<std::size_t>(
          std::upper_bound(piece_ends_.begin(), piece_ends_.end(), at) - piece_ends_.begin());
      if (piece < share_.pieces.size()) {
        const std::uint64_t piece_begin = piece == 0 ? 0 : piece_ends_[piece - 1];
        refused_at_ = share_.pieces[piece].begin + (at - piece_begin);
        refused_file_ = "input file " + quote(share_.pieces[piece].name);
      }
    } else {
      refused_at_ = first_token_of(refused_word_, source_of(rounds_[i]), options_.lines);
    }
  }
  refused_word_ = ranks_.broadcast(refused_word_, static_cast<int>(stopper_));
  refused_at_ = ranks_.broadcast(refused_at_, static_cast<int>(stopper_));
  refused_file_ = ranks_.broadcast(refused_file_, static_cast<int>(stopper_));
}

// The starting vocabulary's words, which every vocabulary file begins
// with, written by rank 0 at the start of `out`.
void DistributedRun::write_starting_words(OutputFile& out) {
  if (!lead_ || options_.vocabulary_in == nullptr) return;
  out.write_at(0);
  copy_lines(vocabulary_in_fd_, out, written_);
  out.flush();
}

// The vocabulary file: the starting vocabulary's words, then each rank's
// new words, those that first appear in its range, at its place.
void DistributedRun::write_vocabulary() {
  std::uint64_t vocabulary_bytes = 0;
  for (std::size_t i = 0; i < rounds_.size() && !frozen_; ++i) {
    for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
      if (firsts_->is_first(i, index)) vocabulary_bytes += word.size() + 1;
    });
  }
  const std::uint64_t vocabulary_offset = initial_bytes_ + ranks_.exclusive_sum(vocabulary_bytes);
  OutputFile out(own_descriptor(output_fds_[FileSet::kVocabulary], written_, FileSet::kVocabulary), &written_,
                 FileSet::kVocabulary);
  write_starting_words(out);
  out.write_at(vocabulary_offset);
  for (std::size_t i = 0; i < rounds_.size() && !frozen_; ++i) {
    for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
      if (!firsts_->is_first(i, index)) return;
      out.write(word);
      out.write("\n");
    });
  }
  out.close();
}

// The counts file. The counts of the starting vocabulary's words by
// blocks of ids, one a rank (IdBlocks): each owner sends the totals of its
// words to the block's rank, and the rank first for a replaced word the
// tokens it stood for; then each rank's new words at its place. False when
// the exchange failed.
bool DistributedRun::write_counts() {
  IdBlocks blocks(ranks_, initial_words_, initial_words_);
  if (!blocks.add(IdBlocks::kCounts, starting_totals())) return false;
  char digits[24];
  std::uint64_t count_bytes = 0;
  if (!frozen_) {
    for (const std::uint64_t total : firsts_->totals()) {
      count_bytes += static_cast<std::uint64_t>(std::to_chars(digits, digits + 24, total).ptr - digits) + 1;
    }
  }
  OutputFile counts_out(own_descriptor(output_fds_[FileSet::kCounts], written_, FileSet::kCounts), &written_,
                        FileSet::kCounts);
  const std::uint64_t initial_count_bytes = blocks.write(IdBlocks::kCounts, counts_out, 0);
  counts_out.write_at(initial_count_bytes + ranks_.exclusive_sum(count_bytes));
  if (!frozen_) {
    for (const std::uint64_t total : firsts_->totals()) {
      char* p = counts_out.reserve(24);
      p = std::to_chars(p, p + 20, total).ptr;
      *p++ = '\n';
      counts_out.commit(p);
    }
  }
  counts_out.close();
  return true;
}

// The counts of the starting vocabulary's words this rank owns, and the
// tokens this rank replaced, under the replacement's id.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DistributedRun::starting_totals() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> totals = owners_->starting_word_totals();
  if (replaced_tokens_ > 0) totals.emplace_back(unknown_id_, replaced_tokens_);
  return totals;
}

// A vocabulary by count, or document counts: the new words of the
// vocabulary file, the counts and the document counts by final id, each
// rank a block of ids (IdBlocks). False when an exchange failed.
bool DistributedRun::write_by_id_blocks() {
  IdBlocks blocks(ranks_, vocabulary_words_, initial_words_);
  // The counts: the starting words' from their owners, the tokens that
  // took the replacement's id, the new words kept from the ranks of their
  // first appearances, with the words themselves.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> additions = starting_totals();
  std::vector<std::uint64_t> new_ids;
  std::string words;  // each followed by a line feed, which no word holds
  for (std::size_t i = 0; i < rounds_.size() && kept_; ++i) {
    const bool read = for_each_word_of(i, [&](std::uint32_t index, std::string_view word) {
      if (!firsts_->is_first(i, index)) return;
      const std::uint64_t nth =
          firsts_->id_of(FirstAppearances::key_of(rounds_[i].first_slice, index)) - firsts_->first_id();
      const std::uint32_t id = kept_->final_id(static_cast<std::size_t>(nth));
      if (id == KeptWords::kPruned) return;
      additions.emplace_back(id, firsts_->totals()[static_cast<std::size_t>(nth)]);
      new_ids.push_back(id);
      words += word;
      words += '\n';
    });
    if (!read) break;
  }
  if (!blocks.add(IdBlocks::kCounts, additions)) return false;
  additions.clear();

  if (options_.document_counts != nullptr) {
    // Each round's words' lines, from the ids and line ends the writing read.
    LineDocuments lines;
    const std::uint64_t shared = dropping_ ? kNone : unknown_id_;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < most_rounds_; ++i) {
      additions.clear();
      if (i < rounds_.size() && !written_.stopped()) {
        const Round& round = rounds_[i];
        ids.resize(round.words);
        if (!read_exactly(scratch_->ids, reinterpret_cast<char*>(ids.data()), std::size_t{8} * round.words,
                          static_cast<std::int64_t>(round.places_begin * 8))) {
          written_.set(StopReason::Kind::kReadError, errno, kScratch);
        } else {
          lines.count_round(*scratch_, round, ids, shared, additions, written_);
        }
      }
      if (!blocks.add(IdBlocks::kDocuments, additions)) return false;
    }
    additions.clear();
    if (!lines.across_ranks(ranks_, additions) || !blocks.add(IdBlocks::kDocuments, additions)) return false;
  }

  if (write_vocabulary_) {
    OutputFile out(own_descriptor(output_fds_[FileSet::kVocabulary], written_, FileSet::kVocabulary), &written_,
                   FileSet::kVocabulary);
    write_starting_words(out);
    if (!blocks.take_words(new_ids, words)) return false;
    blocks.write_words(out, initial_bytes_);
    out.close();
  }
  for (const auto& [output, numbers] : {std::pair{FileSet::kCounts, IdBlocks::kCounts},
                                        std::pair{FileSet::kDocumentCounts, IdBlocks::kDocuments}}) {
    if (!files_.has_output(output)) continue;
    OutputFile out(own_descriptor(output_fds_[static_cast<std::size_t>(output)], written_, output), &written_, output);
    blocks.write(numbers, out, 0);
    out.close();
  }
  return true;
}

// Every output closed, its error seen, before the vocabulary file that
// replaces the starting one is committed.
void DistributedRun::close_outputs() {
  for (int i = 0; i < FileSet::kMaxOutputs; ++i) {
    const int fd = output_fds_[static_cast<std::size_t>(i)];
    if (fd < 0) continue;
    if (lead_) FileSet::release(files_.output(i));
    if (::close(fd) != 0 && errno != EINTR) written_.set(StopReason::Kind::kWriteError, errno, i);
  }
  if (!lead_) {
    ::close(input_fd_);
    if (vocabulary_in_fd_ >= 0) ::close(vocabulary_in_fd_);
  }
  writing_ = Communicator::seconds() - phase_start_ - (with_owners_ - with_owners_before_writing_);
}

// --verbose: a line for each rank, in rank order, from rank 0, so that the
// lines do not mix; times in milliseconds.
void DistributedRun::report_ranks() {
  const auto ms = [](double seconds) { return static_cast<std::uint64_t>(seconds * 1000); };
  const std::vector<std::uint64_t> converted = ranks_.gather_all(ms(converting_));
  const std::vector<std::uint64_t> exchanged = ranks_.gather_all(ms(owners_->exchanging_seconds()));
  const std::vector<std::uint64_t> indexed = ranks_.gather_all(ms(with_owners_ - owners_->exchanging_seconds()));
  const std::vector<std::uint64_t> wrote = ranks_.gather_all(ms(writing_));
  const std::vector<std::uint64_t> begins = ranks_.gather_all(range_.begin);
  const std::vector<std::uint64_t> ends = ranks_.gather_all(range_.end);
  const std::vector<std::uint64_t> round_counts = ranks_.gather_all(rounds_.size());
  const std::vector<std::uint64_t> owned = ranks_.gather_all(owners_->owned());
  const std::vector<std::uint64_t> news = ranks_.gather_all(firsts_->marks());
  const std::vector<std::uint64_t> sent = ranks_.gather_all(owners_->bytes_sent());
  const std::vector<std::uint64_t> received = ranks_.gather_all(owners_->bytes_received());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::vector<std::uint64_t> peak_kb = ranks_.gather_all(static_cast<std::uint64_t>(usage.ru_maxrss));
  const std::uint64_t all_tokens = ranks_.sum(tokens_);
  const std::uint64_t all_unknown = ranks_.sum(unknown_tokens_);
  for (std::size_t r = 0; lead_ && r < begins.size(); ++r) {
    complain(
        "rank %zu: bytes %s to %s in %s rounds; owns %s words, %s new in its range; "
        "%s bytes sent, %s received; converting %.2f s, indexing %.2f s, exchanging %.2f s, writing %.2f s; "
        "peak memory %s MB",
        r, Progress::grouped(begins[r]).c_str(), Progress::grouped(ends[r]).c_str(),
        Progress::grouped(round_counts[r]).c_str(), Progress::grouped(owned[r]).c_str(),
        Progress::grouped(news[r]).c_str(), Progress::grouped(sent[r]).c_str(), Progress::grouped(received[r]).c_str(),
        static_cast<double>(converted[r]) / 1000, static_cast<double>(indexed[r]) / 1000,
        static_cast<double>(exchanged[r]) / 1000, static_cast<double>(wrote[r]) / 1000,
        Progress::grouped(peak_kb[r] / 1024).c_str());
  }
  const std::uint64_t files_read = ranks_.sum(files_read_);
  const std::uint64_t disk_bytes = ranks_.sum(disk_bytes_);
  if (lead_ && streams_) {
    complain("read %s files, %s bytes as stored", Progress::grouped(files_read).c_str(),
             Progress::grouped(disk_bytes).c_str());
  }
  if (lead_ && frozen_ && !full_) report_unknown_share(all_unknown, all_tokens);
  if (lead_ && kept_ && options_.pruning() && !full_ && !read_failure_) {
    complain("pruned %s distinct words, %s occurrences", Progress::grouped(kept_->pruned_words()).c_str(),
             Progress::grouped(kept_->pruned_tokens()).c_str());
  }
}

// The exit status: the first failure, reported once; on success, the new
// vocabulary takes the old one's place.
int DistributedRun::finish() {
  if (!all_go_on(written_)) return kExitFailure;
  if (read_failure_) {
    if (!streams_) {
      report(*read_failure_, read_failure_->bytes, read_failure_rank_);
    } else if (my_rank_ == read_failure_rank_ && stream_failure_) {
      report_input_failure(stream_failure_->second, stream_failure_->first);
    }
    return kExitFailure;
  }
  // The bytes converted are those the input had at the start, as with
  // wordids; a file longer now is reported as wordids reports it.
  StopReason changed;
  if (lead_ && !streams_) check_input_size(files_, changed);
  if (ranks_.broadcast(changed.stopped() ? 1 : 0) != 0) {
    if (lead_) report_stop(changed.state(), files_, settings_.max_words);
    return kExitFailure;
  }
  if (full_) {
    const InputPlace place{refused_at_, refused_file_};
    if (lead_) {
      report_stop({refusal_, 0, 0, refused_at_, refused_word_}, files_, settings_.max_words,
                  refused_file_.empty() ? nullptr : &place);
    }
    return kExitFailure;
  }
  if (replacing_ && write_vocabulary_) {
    std::uint64_t committed = 1;
    if (lead_ && !files_.commit_replacement()) {
      complain("error writing %s %s: %s", files_.output(FileSet::kVocabulary).role, quote(options_.vocabulary).c_str(),
               std::strerror(errno));
      committed = 0;
    }
    if (ranks_.broadcast(committed) == 0) return kExitFailure;
  }
  return kExitSuccess;
}

int DistributedRun::run() {
  if (!open_on_every_rank()) return kExitFailure;
  if (!plan_slices() || !load_starting_share()) return fail_before_writing();
  if (ranks_.broadcast(lead_ ? (files_.empty_outputs() ? 1 : 0) : 1) == 0) return kExitFailure;
  if (!convert_rounds()) return exchange_failed();
  // The input could not be read to its end: its whole words before the
  // failure are converted again, as wordids keeps them, and the failure is
  // reported at the end. A pass may find an unreadable byte before the one
  // the pass before found, and the input gets shorter each time.
  while (input_cut_short()) {
    if (!load_starting_share()) return kExitFailure;
    if (!convert_rounds()) return exchange_failed();
  }
  if (ranks_.sum(out_of_rounds_ ? 1 : 0) > 0) {
    if (lead_) {
      complain(
          "a rank's share of the input files takes more rounds than wordids-mpi can number: its compressed "
          "files inflate to far more than four times their bytes");
    }
    return kExitFailure;
  }
  if (!all_go_on(stop_)) return kExitFailure;
  if (ranks_.sum(owners_->overflowed() ? 1 : 0) > 0) {
    if (lead_) {
      complain("a rank owns more distinct words than it can hold (%s): use more ranks",
               Progress::grouped(Vocabulary::kMaxWords).c_str());
    }
    return kExitFailure;
  }
  if (!number_words() || !size_parts()) return exchange_failed();
  write_ids();
  find_refused_word();
  // A failed run writes no vocabulary or counts, as wordids writes none.
  const bool complete = !full_ && !read_failure_;
  if (complete && options_.by_count()) {
    if (!write_by_id_blocks()) return exchange_failed();
  } else if (complete) {
    if (write_vocabulary_) write_vocabulary();
    if (options_.counts != nullptr && !write_counts()) return exchange_failed();
  }
  close_outputs();
  if (options_.verbose) report_ranks();
  return finish();
}

constexpr const char* kMpiUsage =
    "Usage: wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids-mpi [OPTION]... --files0-from=LIST ID_FILE VOCABULARY_FILE\n";

constexpr const char* kMpiHelp =
    "Usage: mpirun -n N wordids-mpi [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "  or:  mpirun -n N wordids-mpi [OPTION]... --files0-from=LIST ID_FILE VOCABULARY_FILE\n"
    "Convert INPUT as wordids does, on the N ranks of an MPI run, each rank its\n"
    "own byte range of INPUT: the files are byte for byte those of wordids with\n"
    "the same options. INPUT must be a regular file that every rank can read,\n"
    "and the outputs regular files that every rank can write (a file system all\n"
    "the nodes share). A rank holds its share of the vocabulary and one round\n"
    "of its range at a time, and keeps its rounds on disk beside ID_FILE.\n"
    "\n"
    "Options are those of wordids: -T N or --threads=N (threads on each rank),\n"
    "--lines, --counts=FILE, --ids-format=FORMAT, --offsets=FILE,\n"
    "--vocabulary-in=FILE\n"
    "(each rank keeps the words of FILE it owns), --frozen, --unknown=ACTION,\n"
    "--min-count=N, --max-words=N, --order=ORDER, --document-counts=FILE,\n"
    "--files0-from=LIST, --decompress, --file-offsets=FILE (the ranks share\n"
    "the files, a compressed one whole; each must be a regular file that every\n"
    "rank can read), --json-key=KEY and --skip-bad-records (each file whole to\n"
    "one rank),\n"
    "--no-progress (there is no status line), --verbose (a line for each rank:\n"
    "its range and rounds, the words it owns, the bytes it sent and received,\n"
    "its time and peak memory), --help, --version. To decode,\n"
    "use wordids --decode.\n"
    "\n"
    "Exit status: as wordids, on every rank.\n"
    "Full documentation: man wordids-mpi\n";

const char* mpi_help() { return kMpiHelp; }

constexpr ProgramTexts kMpiTexts{"wordids-mpi", kMpiUsage, mpi_help};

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
  if (options.decode)
    return report_usage_error("wordids-mpi does not decode: use wordids --decode", kMpiTexts, lead);
  const RunScope scope("wordids-mpi");
  // Every round takes and frees buffers of about the same sizes, up to a
  // few MiB: kept by malloc, not given back to the system, whose pages
  // would come back fresh, a page fault a page, every round. Larger blocks,
  // the owners' growing arrays, stay mapped on their own, where realloc()
  // grows them without a copy.
  ::mallopt(M_MMAP_THRESHOLD, kRoundBufferLimit);
  ::mallopt(M_TRIM_THRESHOLD, kRoundBufferLimit);
  return DistributedRun(ranks, options, settings).run();
}

}  // namespace wordids::mpi
