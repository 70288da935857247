#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wordids::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct Launch {
  std::string binary = WORDIDS_BINARY;
  std::size_t memory_limit = 0;     // bytes of address space, when not 0
  std::size_t file_size_limit = 0;  // bytes a file may grow to, when not 0
  std::string directory = {};       // where it runs, when not empty
  int stdout_fd = -1;               // its standard output, when not -1; kept in memory otherwise
  int stderr_fd = -1;               // the same for its standard error
};

// A wordids binary, started with `args` and standard input from /dev/null;
// its standard output and error are kept in memory files.
class WordidsProcess {
 public:
  explicit WordidsProcess(const std::vector<std::string>& args, const Launch& launch = {});
  ~WordidsProcess();  // kills the process if it still runs
  WordidsProcess(const WordidsProcess&) = delete;
  WordidsProcess& operator=(const WordidsProcess&) = delete;

  pid_t pid() const { return pid_; }
  ProcessResult wait();
  // Whether the process ends within `milliseconds`; it is waited for if so.
  bool ends_within(int milliseconds);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline ProcessResult run_wordids(const std::vector<std::string>& args, const Launch& launch = {}) {
  return WordidsProcess(args, launch).wait();
}

// The runs of a test through the binary: one thread, and four.
inline const std::vector<std::vector<std::string>> kThreadOptions = {{}, {"-T", "4"}};

// `options`, then `paths`: the arguments of a run.
inline std::vector<std::string> with(const std::vector<std::string>& options,
                                     const std::vector<std::string>& paths) {
  std::vector<std::string> args = options;
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// Runs `script` with /bin/sh in `directory`, where "$W" names the wordids
// binary.
ProcessResult run_shell(const std::string& script, const std::string& directory, const Launch& launch = {});

// The first line of `text`, without its line feed.
std::string first_line(const std::string& text);

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

}  // namespace wordids::testing
