#include "run/input_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "run/messages.h"
#include "input/read_fully.h"

namespace wordids {

bool InputList::read(const RunFile& list) {
  list_is_standard_input_ = list.standard == 0;
  list_role_ = list.role;
  list_path_ = list.path;
  list_st_ = list.st;
  names_.clear();
  std::string name;
  bool empty_name = false;
  std::size_t empty_at = 0;
  // Read where the descriptor stands: the list may be a pipe.
  const std::unique_ptr<char[]> block(new char[kReadBlock]);
  bool read = true;
  for (;;) {
    const ssize_t got = read_fully(list.fd, block.get(), kReadBlock);
    if (got <= 0) {
      read = got == 0;
      break;
    }
    std::string_view bytes(block.get(), static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t nul = bytes.find('\0');
      name.append(bytes.substr(0, nul));
      if (nul == std::string_view::npos) break;
      if (name.empty() && !empty_name) {
        empty_name = true;
        empty_at = names_.size() + 1;
      }
      names_.push_back(std::move(name));
      name.clear();
      bytes.remove_prefix(nul + 1);
    }
  }
  if (!read) {
    complain("error reading %s %s: %s", list.role, quote(list.path).c_str(), std::strerror(errno));
    return false;
  }
  if (!name.empty()) names_.push_back(std::move(name));  // a last name without its NUL
  if (empty_name) {
    FileSet::report_opening_failed();
    complain("%s %s: name %zu is empty", list.role, quote(list.path).c_str(), empty_at);
    return false;
  }
  for (std::size_t i = 0; i < names_.size() && list_is_standard_input_; ++i) {
    if (names_[i] == "-") {
      FileSet::report_opening_failed();
      complain("%s %s: name %zu is '-', the standard input, which holds the list", list.role,
               quote(list.path).c_str(), i + 1);
      return false;
    }
  }
  return true;
}

bool InputList::check(const std::vector<RunFile*>& outputs) const {
  // Each name opened and looked at, by a few threads side by side for a
  // long list: a list of 20,000 files takes 0.16 s here on one thread, the
  // system calls of opening each, before the conversion may start.
  struct Checked {
    int error = 0;
    struct stat st {};
  };
  std::vector<Checked> checked(names_.size());
  const auto check_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Checked& file = checked[i];
      if (names_[i] == "-") {
        if (::fstat(STDIN_FILENO, &file.st) != 0) file.error = errno;
        continue;
      }
      // A FIFO is not opened here: opening it would let a writer waiting in
      // open() go on, and closing it again would leave the writer with no
      // reader. It is opened, and waited for, when its turn comes.
      if (::stat(names_[i].c_str(), &file.st) == 0 && S_ISFIFO(file.st.st_mode)) continue;
      const int fd = ::open(names_[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 || ::fstat(fd, &file.st) != 0) {
        file.error = errno;
      } else if (S_ISDIR(file.st.st_mode)) {
        file.error = EISDIR;
      }
      if (fd >= 0) ::close(fd);
    }
  };
  constexpr std::size_t kNamesPerThread = 1024;
  const std::size_t threads =
      std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                             (names_.size() + kNamesPerThread - 1) / kNamesPerThread});
  if (threads <= 1) {
    check_range(0, names_.size());
  } else {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = names_.size() * t / threads;
      const std::size_t end = names_.size() * (t + 1) / threads;
      try {
        workers.emplace_back(check_range, begin, end);
      } catch (const std::system_error&) {
        // A thread that cannot start (a limit on threads or memory) leaves
        // its names to this one.
        check_range(begin, end);
      }
    }
    for (std::thread& worker : workers) worker.join();
  }

  bool ok = true;
  bytes_ = 0;
  const auto fail = [&ok] {
    if (ok) FileSet::report_opening_failed();
    ok = false;
  };
  for (std::size_t i = 0; i < names_.size(); ++i) {
    RunFile file;
    file.role = "input file";
    file.path = names_[i].c_str();
    file.error = checked[i].error;
    file.st = checked[i].st;
    if (names_[i] == "-") file.standard = 0;
    if (file.error != 0) {
      fail();
      complain("cannot open %s %s: %s", file.role, quote(names_[i]).c_str(), std::strerror(file.error));
      continue;
    }
    // The list's own pipe (or terminal), under whatever name: its bytes
    // were read as the list, so it would read as empty. A regular file
    // reads the same again.
    if (!S_ISREG(list_st_.st_mode) && file.st.st_dev == list_st_.st_dev && file.st.st_ino == list_st_.st_ino) {
      fail();
      complain("cannot open %s %s: it is %s %s, read as the list", file.role, quote(names_[i]).c_str(), list_role_,
               quote(list_path_).c_str());
      continue;
    }
    if (file.is_regular()) bytes_ += static_cast<std::uint64_t>(file.st.st_size);
    for (const RunFile* output : outputs) {
      if (!same_file(*output, file)) continue;
      fail();
      complain("%s %s is the same file as %s %s", output->role, quote(output->path).c_str(), file.role,
               quote(names_[i]).c_str());
    }
  }
  return ok;
}

}  // namespace wordids
