/*
 * Runs a program in a child process and collects how it ended and what it printed. The constructor
 * forks and execs with stdout and stderr going to memory files, which need no reader while the
 * child runs; ends_within polls for the end, and wait reaps the child and reads both files.
 * Helpers for scripts, temporary directories and whole files complete it.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testing/memory_file.h"

namespace wordids::testing {

WordidsProcess::WordidsProcess(const std::vector<std::string>& args, const Launch& launch)
    : out_fd_(::memfd_create("stdout", MFD_CLOEXEC)), err_fd_(::memfd_create("stderr", MFD_CLOEXEC)) {
  std::vector<std::string> all{launch.binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must not change from here to execv.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(launch.stdout_fd >= 0 ? launch.stdout_fd : out_fd_, STDOUT_FILENO);
    ::dup2(launch.stderr_fd >= 0 ? launch.stderr_fd : err_fd_, STDERR_FILENO);
    // Limits are set after the fork and so bind the child alone; 0 leaves a limit as it was.
    if (launch.memory_limit != 0) {
      const rlimit limit{launch.memory_limit, launch.memory_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (launch.file_size_limit != 0) {
      const rlimit limit{launch.file_size_limit, launch.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Status 126 means a failed chdir, 127 a failed exec. A relative binary path is looked up from
    // the new directory.
    if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

WordidsProcess::~WordidsProcess() {
  // A child already reaped must not be signalled: its pid may belong to another process by now.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

bool WordidsProcess::ends_within(int milliseconds) {
  for (int waited = 0; waited <= milliseconds; waited += 10) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      // A child can be reaped only once, so status_ is kept for wait to use.
      ended_ = true;
      return true;
    }
    ::usleep(10'000);
  }
  return false;
}

ProcessResult WordidsProcess::wait() {
  int status = status_;
  if (!ended_) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  ProcessResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = contents(out_fd_);
  result.err = contents(err_fd_);
  return result;
}

ProcessResult run_shell(const std::string& script, const std::string& directory, const Launch& launch) {
  Launch shell = launch;
  shell.binary = "/bin/sh";
  shell.directory = directory;
  // The script finds the program in $W; its path must hold no single quote.
  return WordidsProcess({"-c", "W='" + launch.binary + "'; " + script}, shell).wait();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wordids-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here reports a failed write, which the destructor would pass over.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace wordids::testing
