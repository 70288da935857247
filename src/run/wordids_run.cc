#include "run/wordids_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/conversion.h"
#include "conversion/counted_conversion.h"
#include "conversion/progress.h"
#include "run/decoding.h"
#include "ids/id_format.h"
#include "text/output_file.h"
#include "ids/scratch_file.h"
#include "input/decompressor.h"
#include "run/input_list.h"
#include "input/input_stream.h"
#include "input/json_records.h"
#include "run/command_line.h"
#include "run/file_set.h"
#include "run/messages.h"
#include "run/run_report.h"
#include "run/run_scope.h"
#include "input/read_fully.h"
#include "vocabulary/vocabulary_file.h"

namespace wordids {

namespace {

// A file that must be rewritten in place at the end (an .npy header): a
// regular file, not opened for appending, where writes land at the offset
// they are made at.
bool rewritable(const RunFile& file) {
  if (!file.is_regular()) return false;
  const int flags = ::fcntl(file.fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

// Everything that can be checked before an output is emptied, beyond the
// opening: the starting vocabulary and what the options ask of it, and
// that an .npy file can be rewritten. Fills the settings' vocabulary
// options. False after a message.
bool prepare(const Options& options, FileSet& files, Vocabulary& vocabulary, ConversionSettings& settings) {
  RunFile& in = files.vocabulary_in();
  if (options.vocabulary_in != nullptr) {
    const VocabularyFileError error =
        load_vocabulary(in.fd, vocabulary, in.is_regular() ? static_cast<std::uint64_t>(in.st.st_size) : 0);
    if (error) {
      report_vocabulary_file(in, error);
      return false;
    }
  }
  settings.frozen = options.frozen;
  settings.unknown = options.unknown;
  if (options.max_words_given && vocabulary.size() > options.max_words) {
    report_more_than_max_words(vocabulary.size(), options.max_words, in);
    return false;
  }
  if ((options.frozen || options.pruning()) && options.unknown == UnknownWords::Action::kReplace) {
    if (options.unknown_is_word) {
      const WordId id = vocabulary.find(options.unknown_word, vocabulary.hash(options.unknown_word));
      if (id == Vocabulary::kNoWordId) {
        report_unknown_word_missing(options.unknown_word, in);
        return false;
      }
      settings.unknown_id = id;
    } else if (options.unknown_id >= vocabulary.size()) {
      report_unknown_id_missing(options.unknown_id, vocabulary.size(), in);
      return false;
    } else {
      settings.unknown_id = static_cast<WordId>(options.unknown_id);
    }
  }
  if (options.ids_format == IdFormat::kU16 && vocabulary.size() > max_words_of(IdFormat::kU16, Vocabulary::kMaxWords)) {
    report_too_many_for_u16(vocabulary.size(), in);
    return false;
  }
  if (options.ids_format == IdFormat::kNpy) {
    for (const int index : {FileSet::kIds, FileSet::kOffsets}) {
      const RunFile& file = files.output(index);
      if (files.has_output(index) && !rewritable(file)) {
        complain("%s %s must be a regular file for --ids-format=npy, which writes its header again at the end",
                 file.role, quote(file.path).c_str());
        return false;
      }
    }
  }
  return true;
}

// The scratch files of a run, closed at its end.
struct ScratchFiles {
  int fds[2] = {-1, -1};
  ScratchFiles() = default;
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;
  ~ScratchFiles() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The per-file index: for each input, the ids before its end, as 8-byte
// little-endian numbers, with a .npy header for the npy format.
void write_file_offsets(OutputFile& out, const std::vector<std::uint64_t>& ends, bool npy) {
  if (npy) out.write(npy::header("<u8", ends.size()));
  for (const std::uint64_t end : ends) {
    char* p = out.reserve(8);
    store_u64(p, end);
    out.commit(p + 8);
  }
}

// Where an .npy output begins: where its descriptor stands at the start.
std::uint64_t start_of(const OutputFile& file) {
  const off_t at = ::lseek(file.fd(), 0, SEEK_CUR);
  return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

// One conversion of wordids, from its options to its exit status, in the
// steps of its run: the files opened and checked, the outputs begun, the
// input made ready, the conversion, the outputs ended, and the report.
class WordidsRun {
 public:
  WordidsRun(const Options& options, std::size_t max_words, RunResult* result)
      : options_(options),
        max_words_(max_words),
        result_(result),
        files_(FileSet::paths_of(options)),
        vocabulary_(max_words, settings_.seed),
        counted_{.rule = options.count_rule()} {
    settings_.threads = options.threads;
    settings_.lines = options.lines;
    settings_.max_words = max_words;
  }

  int run() {
    if (!open_files()) return kExitFailure;
    begin_outputs();
    make_input_ready();
    convert_input();
    end_outputs();
    return report();
  }

 private:
  // Every file opened and checked, the starting vocabulary read, a list's
  // names checked and the scratch files made, before any output is
  // emptied; false after a message, nothing changed.
  bool open_files() {
    if (!files_.open(false)) return false;
    if (!prepare(options_, files_, vocabulary_, settings_) ||
        (options_.files0_from && (!list_.read(files_.input()) || !list_.check(files_.outputs()))) ||
        !make_scratch_files()) {
      files_.remove_created();
      return false;
    }
    return files_.empty_outputs();
  }

  // A vocabulary by count keeps every token's provisional id on disk until
  // the input is read: two scratch files beside the ID file.
  bool make_scratch_files() {
    if (!options_.by_count()) return true;
    counted_.scratch_ids = scratch_.fds[0] = scratch_file_near(options_.ids);
    if (counted_.scratch_ids >= 0) counted_.scratch_line_ends = scratch_.fds[1] = scratch_file_near(options_.ids);
    if (counted_.scratch_line_ends >= 0) return true;
    FileSet::report_opening_failed();
    complain("cannot make a scratch file beside %s %s or in TMPDIR: %s", files_.output(FileSet::kIds).role,
             quote(files_.output(FileSet::kIds).path).c_str(), std::strerror(errno));
    return false;
  }

  // The outputs as streams, the .npy headers written with no length yet.
  void begin_outputs() {
    // The status line shares a terminal with nothing the run writes: asked
    // while the files still hold their descriptors.
    show_progress_ = options_.progress && !files_.output_on_terminal();
    ids_.emplace(FileSet::release(files_.output(FileSet::kIds)), &stop_, FileSet::kIds);
    if (npy()) {
      ids_start_ = start_of(*ids_);
      ids_->write(npy::header("<u4", 0));
    }
    // A frozen starting vocabulary that is the vocabulary file is not written.
    if (files_.output(FileSet::kVocabulary).is_open()) emplace_output(vocabulary_file_, FileSet::kVocabulary);
    if (options_.counts != nullptr) emplace_output(counts_, FileSet::kCounts);
    if (options_.document_counts != nullptr) {
      emplace_output(document_counts_, FileSet::kDocumentCounts);
      counted_.document_counts = &*document_counts_;
    }
    if (options_.offsets != nullptr) {
      emplace_output(offsets_, FileSet::kOffsets);
      if (npy()) {
        offsets_start_ = start_of(*offsets_);
        offsets_->write(npy::header("<u8", 0));
      }
    }
    output_.emplace(IdOutput{*ids_, options_.ids_format, offsets_ ? &*offsets_ : nullptr});
    // The per-file index, and a caller that asks what the run did, count the
    // ids and line ends as they are written.
    output_->count_ids = options_.file_offsets != nullptr || result_ != nullptr;
  }

  void emplace_output(std::optional<OutputFile>& file, int index) {
    file.emplace(FileSet::release(files_.output(index)), &stop_, index);
  }

  // The files of a list, and a compressed input, are read by a thread of
  // their own as one stream, in order; a plain file as it is. A regular
  // file is converted as far as its size at the start, on every path; a
  // change of size is reported at the end. One that says it is empty and
  // is not (FileSet::input_sized) is read to its end; one that is empty is
  // converted as the empty text it is, on one thread, which takes bytes in
  // memory.
  void make_input_ready() {
    const RunFile& input = files_.input();
    // JSON Lines: every input read as its records' text, a lone one too.
    const JsonRecords::Rules* rules = options_.records ? &*options_.records : nullptr;
    if (options_.files0_from) {
      stream_.emplace(list_.names(), true, options_.decompress, -1, rules);
    } else if (rules != nullptr || (options_.decompress && (!files_.input_sized() ||
                                                    Decompressor::starts_compressed(input.fd, files_.input_offset())))) {
      stream_.emplace(std::vector<std::string>{input.path}, false, options_.decompress, input.fd, rules);
    }
    sized_ = !stream_ && files_.input_sized();
    source_ = {.fd = input.fd,
               .offset = files_.input_offset(),
               .size = sized_ ? files_.input_size() : TokenReader::kUnknownSize,
               .range = sized_};
    static constexpr char kNoBytes[TokenReader::kPadding] = {};
    if (stream_) {
      source_ = {.stream = &*stream_};
    } else if (sized_ && files_.input_size() == 0) {
      source_ = {.data = kNoBytes, .size = 0, .range = true};
      settings_.threads = 1;
    }
    if (stream_ && options_.file_offsets != nullptr) settings_.file_ends = &file_ends_;
  }

  void convert_input() {
    // The size the status line shows a share of: a regular input's; a
    // list's plain files' (the stream adds a line feed a file at most);
    // none for inflated text.
    const RunFile& input = files_.input();
    const std::uint64_t total = !stream_ ? (input.is_regular() ? files_.input_size() : 0)
                                : options_.files0_from && !options_.decompress ? list_.bytes()
                                                                               : 0;
    progress_.emplace(STDERR_FILENO, total, show_progress_);
    settings_.progress = &*progress_;
    settings_.stats = &stats_;
    OutputFile* vocabulary_file = vocabulary_file_ ? &*vocabulary_file_ : nullptr;
    OutputFile* counts = counts_ ? &*counts_ : nullptr;
    if (options_.by_count()) {
      convert_counted(source_, *output_, vocabulary_, vocabulary_file, counts, stop_, settings_, counted_);
    } else {
      convert(source_, *output_, vocabulary_, vocabulary_file, counts, stop_, settings_);
    }
    if (sized_) check_input_size(files_, stop_);
  }

  // The .npy lengths, the per-file index, every output closed; last, a
  // replaced vocabulary file takes its place, once everything else is
  // written and closed.
  void end_outputs() {
    // An .npy file gets its length, also when the run stopped: it then holds
    // the ids before the stop, and still opens.
    if (npy() && !ids_->failed()) {
      ids_->patch(ids_start_,
                  npy::header("<u4", (ids_->bytes_written() - npy::kHeaderSize) / id_width(IdFormat::kNpy)));
    }
    if (npy() && offsets_ && !offsets_->failed()) {
      offsets_->patch(offsets_start_, npy::header("<u8", output_->line_ends));
    }
    if (options_.file_offsets != nullptr) {
      // One input without a list: it ends after every id, once converted.
      if (!stream_ && !stop_.stopped()) file_ends_.push_back(output_->ids_written);
      OutputFile index(FileSet::release(files_.output(FileSet::kFileOffsets)), &stop_, FileSet::kFileOffsets);
      write_file_offsets(index, file_ends_, npy());
      index.close();
    }
    ids_->close();
    for (std::optional<OutputFile>* file : {&counts_, &document_counts_, &offsets_, &vocabulary_file_}) {
      if (*file) (*file)->close();
    }
    if (!stop_.stopped() && !files_.commit_replacement()) {
      stop_.set(StopReason::Kind::kWriteError, errno, FileSet::kVocabulary);
    }
  }

  // What the run did, for --verbose and a caller; the message of a run that
  // stopped; the exit status.
  int report() {
    progress_->finish(!stop_.stopped());
    if (options_.verbose && !stop_.stopped()) {
      if (!progress_->summarized()) complain("%s", progress_->summary().c_str());
      if (stream_) {
        complain("read %s files, %s bytes as stored", Progress::grouped(stream_->pieces_done()).c_str(),
                 Progress::grouped(stream_->disk_bytes()).c_str());
      }
      if (const JsonRecords* records = stream_ ? stream_->records() : nullptr; records && records->skipped() > 0) {
        complain("skipped %s bad records, the first at line %s of input file %s",
                 Progress::grouped(records->skipped()).c_str(),
                 Progress::grouped(records->first_skipped_line()).c_str(),
                 quote(stream_->name(records->first_skipped_file() - 1)).c_str());
      }
      if (options_.frozen) report_unknown_share(stats_.unknown, stats_.tokens);
      if (options_.pruning()) {
        complain("pruned %s distinct words, %s occurrences", Progress::grouped(counted_.pruned_words).c_str(),
                 Progress::grouped(counted_.pruned_tokens).c_str());
      }
    }
    if (result_ != nullptr) {
      *result_ = {.words = stats_.tokens,
                  .distinct_words = vocabulary_.size() - counted_.pruned_words,
                  .id_lines = output_->line_ends,
                  .unknown_words = stats_.unknown};
    }
    const StopReason::State state = stop_.state();
    if (stream_ && stream_->failure() && state.kind == StopReason::Kind::kReadError && state.output == 0) {
      report_input_failure(*stream_);
      return kExitFailure;
    }
    const InputPlace place = stream_ ? place_in_stream(*stream_, state.bytes) : InputPlace{};
    return report_stop(state, files_, max_words_, stream_ ? &place : nullptr);
  }

  bool npy() const { return options_.ids_format == IdFormat::kNpy; }

  const Options& options_;
  const std::size_t max_words_;
  RunResult* const result_;
  FileSet files_;
  ConversionSettings settings_;
  Vocabulary vocabulary_;
  InputList list_;
  CountedVocabulary counted_;
  ScratchFiles scratch_;
  StopReason stop_;
  // The outputs, and where an .npy one begins.
  std::optional<OutputFile> ids_;
  std::optional<OutputFile> vocabulary_file_;
  std::optional<OutputFile> counts_;
  std::optional<OutputFile> document_counts_;
  std::optional<OutputFile> offsets_;
  std::uint64_t ids_start_ = 0;
  std::uint64_t offsets_start_ = 0;
  std::optional<IdOutput> output_;
  // The input.
  std::optional<InputStream> stream_;
  bool sized_ = false;
  TokenReader::Source source_;
  std::vector<std::uint64_t> file_ends_;
  bool show_progress_ = false;
  std::optional<Progress> progress_;
  ConversionStats stats_;
};

}  // namespace

int run(int argc, char** argv, std::size_t max_words, RunResult* result) {
  RunScope::ignore_file_size_signal();
  open_closed_standard_descriptors();

  const CommandLine command_line = parse_command_line(argc, argv);
  if (command_line.action != CommandLine::Action::kRun) return answer_command_line(command_line, kWordidsTexts);
  const Options& options = command_line.options;

  const RunScope scope("wordids");
  if (options.decode) return decode(options);
  return WordidsRun(options, max_words, result).run();
}

}  // namespace wordids
