#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "text/stop_reason.h"

namespace wordids {

struct Options;

// One file of a run, from its opening to the end of the run.
struct RunFile {
  const char* role = "";  // "input file", "ID file", ...
  const char* path = nullptr;
  int fd = -1;
  int error = 0;  // errno of a failed open
  struct stat st {};
  // Made by this run, so removed again when the opening fails: the path
  // itself, or the file a dangling symbolic link pointed to.
  bool created = false;
  std::string created_path;
  // An inherited standard descriptor (/dev/stdout and its aliases): written
  // where it stands, never reopened or truncated. Its number, or -1.
  int standard = -1;
  // A FIFO that no reader has opened yet; opened, and waited for, only once
  // every other check has passed.
  bool waiting_fifo = false;

  bool is_open() const { return fd >= 0; }
  bool is_regular() const { return S_ISREG(st.st_mode); }
};

// A file written beside an existing one, `path` (through its symbolic
// links, to the file they lead to), that takes its place only when
// committed, so that a run that fails leaves the old one as it was. It
// gets the old file's permissions and, where allowed, its owner.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile();  // removes the new file unless committed
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the new file; false with errno set. A `path` that does not
  // exist yet is made by commit(), with the permissions a new file gets.
  bool open(const char* path);
  // The new file's descriptor, for the caller to write and close.
  int release_fd() { return std::exchange(fd_, -1); }
  // Where the new file is, for other processes to write it too.
  const std::string& path() const { return temporary_; }
  // Syncs the new file to disk and renames it over the old one; false
  // with errno set.
  bool commit();

 private:
  bool open_new(const char* path);

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Opens the files of a run so that nothing on disk changes unless all of
// them can be used: outputs are emptied only after every check has passed,
// an output this run created is removed again when one fails, and no FIFO
// is waited for while another file has failed.
class FileSet {
 public:
  // Output indexes, also the ones write errors are reported with.
  static constexpr int kIds = 0;
  static constexpr int kVocabulary = 1;
  static constexpr int kCounts = 2;   // only when a counts file is wanted
  static constexpr int kOffsets = 3;  // only when an offsets file is wanted
  static constexpr int kDocumentCounts = 4;  // only when a document counts file is wanted
  static constexpr int kFileOffsets = 5;     // only when a per-file index is wanted
  static constexpr int kMaxOutputs = 6;
  // Where a read or write error is beyond the outputs: the run's scratch
  // files beside the ID file.
  static constexpr int kScratch = StopReason::kScratch;
  static_assert(kScratch == kMaxOutputs);

  // Begins the report of files that could not be opened, or may not be
  // used, as every such report begins: "Error opening Files". A line saying
  // why follows it.
  static void report_opening_failed();

  // The paths of a run; those that may be null name no file.
  struct Paths {
    const char* input = nullptr;
    const char* ids = nullptr;
    const char* vocabulary = nullptr;
    const char* counts = nullptr;
    const char* offsets = nullptr;
    const char* document_counts = nullptr;
    const char* file_offsets = nullptr;
    // The input is a list of the files to read (--files0-from).
    bool input_is_list = false;
    // A vocabulary to start from, read before the input. The vocabulary
    // file may be the same file: it is then replaced, not emptied.
    const char* vocabulary_in = nullptr;
    // Decoding: the input is an ID file, read with the vocabulary file
    // (vocabulary_in) and the offsets file (offsets_in), and the one
    // output (ids) is the text.
    bool decoding = false;
    const char* offsets_in = nullptr;
    // A FIFO without a reader is left unopened, not waited for: for
    // processes that need regular files, and refuse it.
    bool never_wait = false;
    // The starting vocabulary takes no word (frozen): a vocabulary file
    // that is it is neither written nor replaced.
    bool keep_vocabulary_in = false;
  };

  // The files of a conversion as the command line names them: the one
  // place that derives a run's files from its options, for both programs.
  static Paths paths_of(const Options& options);

  explicit FileSet(const Paths& paths);
  // `counts` may be null: no counts file.
  FileSet(const char* input, const char* ids, const char* vocabulary, const char* counts = nullptr)
      : FileSet(Paths{.input = input, .ids = ids, .vocabulary = vocabulary, .counts = counts}) {}
  ~FileSet();  // closes what is still open
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Opens and checks every file, and empties the outputs; on failure writes
  // "Error opening Files" and a line for each cause to standard error,
  // removes the outputs it created, and returns false.
  bool open();
  // The same, leaving the outputs as they are until empty_outputs(): for
  // processes that must all open the files before any is emptied.
  bool open(bool empty_outputs);
  bool empty_outputs();
  // Removes the outputs this run created, after a failure found elsewhere.
  void remove_created();

  RunFile& input() { return input_; }
  RunFile& vocabulary_in() { return vocabulary_in_; }
  RunFile& offsets_in() { return offsets_in_; }
  RunFile& output(int index) { return outputs_[index]; }
  const RunFile& output(int index) const { return outputs_[index]; }
  // Whether output `index` is one of the run's.
  bool has_output(int index) const { return outputs_[index].path != nullptr; }
  // The vocabulary file is the starting vocabulary's file: it is not
  // opened for writing; unless that is kept, output(kVocabulary) is a new
  // file beside it, made by open(), which commit_replacement() renames
  // over it once the run has succeeded.
  bool vocabulary_replaces_input() const { return vocabulary_replaces_input_; }
  bool replacing_vocabulary() const { return vocabulary_replaces_input_ && !keep_vocabulary_in_; }
  const ReplacementFile& replacement() const { return replacement_; }
  // The last step of a run that succeeded, once every other output is
  // written and closed: the new vocabulary file takes the old one's place.
  // False with errno set; the old file is then as it was.
  bool commit_replacement() { return !replacing_vocabulary() || replacement_.commit(); }

  // For a regular input: where reading starts (a standard input that is
  // a regular file may stand anywhere) and how many bytes follow then.
  std::uint64_t input_offset() const { return input_offset_; }
  std::uint64_t input_size() const { return input_size_; }
  // A regular input whose size tells how many bytes it holds: every file
  // but those that say they are empty and are not (the proc file
  // system's), which can only be read to their end.
  bool input_sized() const { return input_sized_; }

  // The files the run reads: the input and, if given, the starting
  // vocabulary and (decoding) the offsets file.
  std::vector<RunFile*> inputs();
  // The outputs of the run: the ID file, the vocabulary file and, if
  // wanted, the counts file and the offsets file.
  std::vector<RunFile*> outputs();

  // Whether any output is a terminal.
  bool output_on_terminal() const;

  // Hands the descriptor of `file` over to the caller.
  static int release(RunFile& file);

 private:
  void open_input(RunFile& file);
  void open_output(RunFile& file);
  void open_waiting_fifo(RunFile& file);
  bool empty_regular_outputs();
  void report_failure(const std::vector<std::pair<const RunFile*, const RunFile*>>& collisions);

  RunFile input_;
  RunFile vocabulary_in_;
  RunFile offsets_in_;
  RunFile outputs_[kMaxOutputs];
  bool vocabulary_replaces_input_ = false;
  bool decoding_ = false;
  bool never_wait_ = false;
  bool keep_vocabulary_in_ = false;
  ReplacementFile replacement_;
  std::uint64_t input_offset_ = 0;
  std::uint64_t input_size_ = 0;
  bool input_sized_ = false;
};

// Whether two open files are one: the same regular file, or the same
// inherited standard descriptor. A file seen through an overlay mount has
// the inode number of its lower layer on a device of its own, so regular
// files with the same inode number, size and modification time (to the
// nanosecond) count as one too, whatever their devices.
bool same_file(const RunFile& a, const RunFile& b);

// The standard descriptor that an output path names (- and /dev/stdout,
// /dev/fd/1, /proc/self/fd/1, and the same for 2), or -1.
int standard_output_named(const char* path);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file of the run can get one of those numbers and receive what is
// meant for standard output or standard error.
void open_closed_standard_descriptors();

}  // namespace wordids
