#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wordids {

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

// Opens the files of a run so that nothing on disk changes unless all of
// them can be used: outputs are emptied only after every check has passed,
// an output this run created is removed again when one fails, and no FIFO
// is waited for while another file has failed.
class FileSet {
 public:
  // Output indexes, also the ones write errors are reported with.
  static constexpr int kIds = 0;
  static constexpr int kVocabulary = 1;
  static constexpr int kCounts = 2;  // only when a counts file is wanted
  static constexpr int kMaxOutputs = 3;

  // `counts` may be null: no counts file.
  FileSet(const char* input, const char* ids, const char* vocabulary, const char* counts = nullptr);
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
  RunFile& output(int index) { return outputs_[index]; }
  const RunFile& output(int index) const { return outputs_[index]; }
  int output_count() const { return output_count_; }

  // For a regular input: where reading starts (a standard input that is
  // a regular file may stand anywhere) and how many bytes follow then.
  std::uint64_t input_offset() const { return input_offset_; }
  std::uint64_t input_size() const { return input_size_; }

  // The outputs of the run: the ID file, the vocabulary file and, if
  // wanted, the counts file.
  std::span<RunFile> outputs();

  // Whether any output is a terminal.
  bool output_on_terminal() const;

  // Hands the descriptor of `file` over to the caller.
  static int release(RunFile& file);

 private:
  void open_input();
  void open_output(RunFile& file);
  void open_waiting_fifo(RunFile& file);
  bool empty_regular_outputs();
  void report_failure(const std::vector<std::pair<const RunFile*, const RunFile*>>& collisions);

  RunFile input_;
  RunFile outputs_[kMaxOutputs];
  int output_count_;
  std::uint64_t input_offset_ = 0;
  std::uint64_t input_size_ = 0;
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
