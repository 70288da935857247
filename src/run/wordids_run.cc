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

}  // namespace

int run(int argc, char** argv, std::size_t max_words, RunResult* result) {
  RunScope::ignore_file_size_signal();
  open_closed_standard_descriptors();

  const CommandLine command_line = parse_command_line(argc, argv);
  if (command_line.action != CommandLine::Action::kRun) return answer_command_line(command_line, kWordidsTexts);
  const Options& options = command_line.options;

  const RunScope scope("wordids");
  if (options.decode) return decode(options);

  FileSet files(FileSet::paths_of(options));
  if (!files.open(false)) return kExitFailure;
  ConversionSettings settings;
  settings.threads = options.threads;
  settings.lines = options.lines;
  settings.max_words = max_words;
  Vocabulary vocabulary(max_words, settings.seed);
  if (!prepare(options, files, vocabulary, settings)) {
    files.remove_created();
    return kExitFailure;
  }
  // The files of a list, each checked before any output is emptied.
  InputList list;
  if (options.files0_from && (!list.read(files.input()) || !list.check(files.outputs()))) {
    files.remove_created();
    return kExitFailure;
  }
  // A vocabulary by count keeps every token's provisional id on disk until
  // the input is read: two scratch files beside the ID file.
  CountedVocabulary counted{.rule = options.count_rule()};
  ScratchFiles scratch;
  if (options.by_count()) {
    counted.scratch_ids = scratch.fds[0] = scratch_file_near(options.ids);
    if (counted.scratch_ids >= 0) counted.scratch_line_ends = scratch.fds[1] = scratch_file_near(options.ids);
    if (counted.scratch_line_ends < 0) {
      FileSet::report_opening_failed();
      complain("cannot make a scratch file beside %s %s or in TMPDIR: %s", files.output(FileSet::kIds).role,
               quote(files.output(FileSet::kIds).path).c_str(), std::strerror(errno));
      files.remove_created();
      return kExitFailure;
    }
  }
  if (!files.empty_outputs()) return kExitFailure;

  // The status line shares a terminal with nothing the run writes.
  const bool show_progress = options.progress && !files.output_on_terminal();
  StopReason stop;
  OutputFile ids(FileSet::release(files.output(FileSet::kIds)), &stop, FileSet::kIds);
  const bool npy = options.ids_format == IdFormat::kNpy;
  const std::uint64_t ids_start = npy ? start_of(ids) : 0;
  if (npy) ids.write(npy::header("<u4", 0));
  // A frozen starting vocabulary that is the vocabulary file is not written.
  std::optional<OutputFile> vocabulary_file;
  if (files.output(FileSet::kVocabulary).is_open())
    vocabulary_file.emplace(FileSet::release(files.output(FileSet::kVocabulary)), &stop, FileSet::kVocabulary);
  std::optional<OutputFile> counts;
  if (options.counts != nullptr)
    counts.emplace(FileSet::release(files.output(FileSet::kCounts)), &stop, FileSet::kCounts);
  std::optional<OutputFile> document_counts;
  if (options.document_counts != nullptr) {
    document_counts.emplace(FileSet::release(files.output(FileSet::kDocumentCounts)), &stop,
                            FileSet::kDocumentCounts);
    counted.document_counts = &*document_counts;
  }
  std::optional<OutputFile> offsets;
  std::uint64_t offsets_start = 0;
  if (options.offsets != nullptr) {
    offsets.emplace(FileSet::release(files.output(FileSet::kOffsets)), &stop, FileSet::kOffsets);
    if (npy) {
      offsets_start = start_of(*offsets);
      offsets->write(npy::header("<u8", 0));
    }
  }
  IdOutput output{ids, options.ids_format, offsets ? &*offsets : nullptr};
  // The per-file index, and a caller that asks what the run did, count the
  // ids and line ends as they are written.
  output.count_ids = options.file_offsets != nullptr || result != nullptr;

  const RunFile& input = files.input();
  // The files of a list, and a compressed input, are read by a thread of
  // their own as one stream, in order; a plain file as it is.
  std::optional<InputStream> stream;
  if (options.files0_from) {
    stream.emplace(list.names(), true, options.decompress);
  } else if (options.decompress &&
             (!files.input_sized() || Decompressor::starts_compressed(input.fd, files.input_offset()))) {
    stream.emplace(std::vector<std::string>{input.path}, false, true, input.fd);
  }
  // A regular file is converted as far as its size at the start, on every
  // path; a change of size is reported at the end. One that says it is
  // empty and is not (FileSet::input_sized) is read to its end; one that
  // is empty is converted as the empty text it is, on one thread, which
  // takes bytes in memory.
  const bool sized = !stream && files.input_sized();
  TokenReader::Source source{.fd = input.fd,
                             .offset = files.input_offset(),
                             .size = sized ? files.input_size() : TokenReader::kUnknownSize,
                             .range = sized};
  static constexpr char kNoBytes[TokenReader::kPadding] = {};
  if (stream) {
    source = {.stream = &*stream};
  } else if (sized && files.input_size() == 0) {
    source = {.data = kNoBytes, .size = 0, .range = true};
    settings.threads = 1;
  }
  std::vector<std::uint64_t> file_ends;
  if (stream && options.file_offsets != nullptr) settings.file_ends = &file_ends;
  // The size to show a share of: a regular input's; a list's plain files'
  // (the stream adds a line feed a file at most); none for inflated text.
  const std::uint64_t total = !stream                                    ? (input.is_regular() ? files.input_size() : 0)
                              : options.files0_from && !options.decompress ? list.bytes()
                                                                           : 0;
  Progress progress(STDERR_FILENO, total, show_progress);
  ConversionStats stats;
  settings.progress = &progress;
  settings.stats = &stats;
  if (options.by_count()) {
    convert_counted(source, output, vocabulary, vocabulary_file ? &*vocabulary_file : nullptr,
                    counts ? &*counts : nullptr, stop, settings, counted);
  } else {
    convert(source, output, vocabulary, vocabulary_file ? &*vocabulary_file : nullptr,
            counts ? &*counts : nullptr, stop, settings);
  }
  if (sized) check_input_size(files, stop);
  // An .npy file gets its length, also when the run stopped: it then holds
  // the ids before the stop, and still opens.
  if (npy && !ids.failed()) {
    ids.patch(ids_start, npy::header("<u4", (ids.bytes_written() - npy::kHeaderSize) / id_width(IdFormat::kNpy)));
  }
  if (npy && offsets && !offsets->failed()) offsets->patch(offsets_start, npy::header("<u8", output.line_ends));
  if (options.file_offsets != nullptr) {
    // One input without a list: it ends after every id, once converted.
    if (!stream && !stop.stopped()) file_ends.push_back(output.ids_written);
    OutputFile index(FileSet::release(files.output(FileSet::kFileOffsets)), &stop, FileSet::kFileOffsets);
    write_file_offsets(index, file_ends, npy);
    index.close();
  }
  ids.close();
  if (counts) counts->close();
  if (document_counts) document_counts->close();
  if (offsets) offsets->close();
  if (vocabulary_file) vocabulary_file->close();
  // Last: a replaced vocabulary file changes only once everything else is
  // written and closed.
  if (!stop.stopped() && !files.commit_replacement())
    stop.set(StopReason::Kind::kWriteError, errno, FileSet::kVocabulary);
  progress.finish(!stop.stopped());
  if (options.verbose && !stop.stopped()) {
    if (!progress.summarized()) complain("%s", progress.summary().c_str());
    if (stream) {
      complain("read %s files, %s bytes as stored", Progress::grouped(stream->pieces_done()).c_str(),
               Progress::grouped(stream->disk_bytes()).c_str());
    }
    if (options.frozen) report_unknown_share(stats.unknown, stats.tokens);
    if (options.pruning()) {
      complain("pruned %s distinct words, %s occurrences", Progress::grouped(counted.pruned_words).c_str(),
               Progress::grouped(counted.pruned_tokens).c_str());
    }
  }
  if (result != nullptr) {
    *result = {.words = stats.tokens,
               .distinct_words = vocabulary.size() - counted.pruned_words,
               .id_lines = output.line_ends,
               .unknown_words = stats.unknown};
  }
  const StopReason::State state = stop.state();
  if (stream && stream->failure() && state.kind == StopReason::Kind::kReadError && state.output == 0) {
    report_input_failure(*stream);
    return kExitFailure;
  }
  const InputPlace place = stream ? place_in_stream(*stream, state.bytes) : InputPlace{};
  return report_stop(state, files, max_words, stream ? &place : nullptr);
}

}  // namespace wordids
