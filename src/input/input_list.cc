/*
 * Reads a list of NUL-ended input names from an open descriptor, then tries each name in turn.
 * read() fills names_ and notes whether the list itself came on the standard input; check() walks
 * names_, so it follows a read() that succeeded. read() stops with one message for a bad list,
 * while check() goes on past a bad name, reporting each, and leaves in bytes_ the total size of
 * the regular files.
 */
#include "input/input_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "run/messages.h"
#include "text/read_fully.h"

namespace wordids {

bool InputList::read(const RunFile& list) {
  list_is_standard_input_ = list.standard == 0;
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
      // A name cut by the end of a block stays in `name` and grows with the next block; only a NUL
      // completes it.
      name.append(bytes.substr(0, nul));
      if (nul == std::string_view::npos) break;
      // Only the first empty name is kept, counted from 1: for "a\0\0b\0" the second NUL finds one
      // name stored, so empty_at is 2.
      if (name.empty() && !empty_name) {
        empty_name = true;
        empty_at = names_.size() + 1;
      }
      names_.push_back(std::move(name));
      // A moved-from string has no specified content, so it is emptied before the next name is
      // appended.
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
  bool ok = true;
  bytes_ = 0;
  // However many names fail, report_opening_failed() is called once per check.
  const auto fail = [&ok] {
    if (ok) FileSet::report_opening_failed();
    ok = false;
  };
  for (const std::string& name : names_) {
    RunFile file;
    file.role = "input file";
    file.path = name.c_str();
    if (name == "-") {
      file.standard = 0;
      file.fd = STDIN_FILENO;
    } else {
      // Not waiting for a FIFO's writer: it is opened again when its turn
      // comes.
      file.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (file.fd < 0 || ::fstat(file.fd, &file.st) != 0) {
      file.error = errno;
    } else if (S_ISDIR(file.st.st_mode)) {
      // Opening a directory read-only succeeds, so it has to be refused here.
      file.error = EISDIR;
    }
    if (file.error != 0) {
      fail();
      complain("cannot open %s %s: %s", file.role, quote(name).c_str(), std::strerror(file.error));
    } else {
      // A name listed twice counts twice.
      if (file.is_regular()) bytes_ += static_cast<std::uint64_t>(file.st.st_size);
      for (const RunFile* output : outputs) {
        if (!same_file(*output, file)) continue;
        fail();
        complain("%s %s is the same file as %s %s", output->role, quote(output->path).c_str(), file.role,
                 quote(name).c_str());
      }
    }
    // Closing descriptor 0 would let the next open() reuse it.
    if (file.fd >= 0 && file.standard < 0) ::close(file.fd);
  }
  return ok;
}

}  // namespace wordids
