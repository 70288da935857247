#include "run/file_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "run/command_line.h"
#include "run/messages.h"

namespace wordids {

namespace {

constexpr int kOutputFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file that `path`, a chain of symbolic links whose last one points
// nowhere, would create. False, with errno set, when it is not such a chain.
bool dangling_target(const char* path, std::string& target) {
  // As many links as Linux follows in one path before it gives up (ELOOP).
  constexpr int kMaxLinks = 40;
  std::string at = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    char link[PATH_MAX];
    const ssize_t size = ::readlink(at.c_str(), link, sizeof link);
    if (size < 0) {
      if (errno != ENOENT) return false;
      target = at;
      return true;
    }
    const std::string_view next(link, static_cast<std::size_t>(size));
    if (next.starts_with('/')) {
      at = next;
    } else {
      at = at.substr(0, at.rfind('/') + 1);  // "" when `at` has no directory part
      at += next;
    }
  }
  errno = ELOOP;
  return false;
}

void report_cannot_open(const RunFile& file) {
  if (file.error == EBADF && file.standard >= 0) {
    static const char* const kNames[] = {"standard input", "standard output", "standard error"};
    complain("cannot open %s %s: %s is closed", file.role, quote(file.path).c_str(), kNames[file.standard]);
    return;
  }
  complain("cannot open %s %s: %s", file.role, quote(file.path).c_str(), std::strerror(file.error));
}

}  // namespace

int standard_output_named(const char* path) {
  const std::string_view name(path);
  if (name == "-") return 1;
  for (int fd : {1, 2}) {
    const char digit = static_cast<char>('0' + fd);
    if (name == (fd == 1 ? "/dev/stdout" : "/dev/stderr") || name == std::string("/dev/fd/") + digit ||
        name == std::string("/proc/self/fd/") + digit) {
      return fd;
    }
  }
  return -1;
}

namespace {
// The standard descriptors that were closed at the start, a bit each: the
// /dev/null that stands in for one is no file of the run.
unsigned closed_at_start = 0;

bool closed_standard(int fd) { return fd >= 0 && fd <= 2 && (closed_at_start & (1u << fd)) != 0; }
}  // namespace

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start |= 1u << fd;
    // The lowest free number is `fd` itself.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

bool same_file(const RunFile& a, const RunFile& b) {
  if (a.standard >= 0 && a.standard == b.standard) return true;
  if (!a.is_regular() || !b.is_regular() || a.st.st_ino != b.st.st_ino) return false;
  if (a.st.st_dev == b.st.st_dev) return true;
  return a.st.st_size == b.st.st_size && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
         a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

FileSet::FileSet(const Paths& paths) {
  input_.role = "input file";
  input_.path = paths.input;
  vocabulary_in_.role = "initial vocabulary file";
  vocabulary_in_.path = paths.vocabulary_in;
  outputs_[kIds].role = "ID file";
  outputs_[kIds].path = paths.ids;
  outputs_[kVocabulary].role = "vocabulary file";
  outputs_[kVocabulary].path = paths.vocabulary;
  outputs_[kCounts].role = "counts file";
  outputs_[kCounts].path = paths.counts;
  outputs_[kOffsets].role = "offsets file";
  outputs_[kOffsets].path = paths.offsets;
  outputs_[kDocumentCounts].role = "document counts file";
  outputs_[kDocumentCounts].path = paths.document_counts;
  outputs_[kFileOffsets].role = "file offsets file";
  outputs_[kFileOffsets].path = paths.file_offsets;
  if (paths.input_is_list) input_.role = "file list";
  offsets_in_.role = "offsets file";
  offsets_in_.path = paths.offsets_in;
  decoding_ = paths.decoding;
  never_wait_ = paths.never_wait;
  keep_vocabulary_in_ = paths.keep_vocabulary_in;
  if (paths.decoding) {
    input_.role = "ID file";
    vocabulary_in_.role = "vocabulary file";
    outputs_[kIds].role = "text file";
  }
}

FileSet::~FileSet() {
  for (RunFile* file : inputs()) {
    if (file->fd >= 0) ::close(file->fd);
  }
  for (RunFile& file : outputs_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

std::vector<RunFile*> FileSet::inputs() {
  std::vector<RunFile*> wanted = {&input_};
  for (RunFile* file : {&vocabulary_in_, &offsets_in_}) {
    if (file->path != nullptr) wanted.push_back(file);
  }
  return wanted;
}

std::vector<RunFile*> FileSet::outputs() {
  std::vector<RunFile*> wanted;
  for (RunFile& file : outputs_) {
    if (file.path != nullptr) wanted.push_back(&file);
  }
  return wanted;
}

int FileSet::release(RunFile& file) { return std::exchange(file.fd, -1); }

bool FileSet::output_on_terminal() const {
  for (const RunFile& file : outputs_) {
    if (file.fd >= 0 && ::isatty(file.fd) == 1) return true;
  }
  return false;
}

void FileSet::open_input(RunFile& file) {
  if (std::string_view(file.path) == "-") {
    // Standard input where it stands, on a descriptor of its own.
    file.standard = 0;
    if (closed_standard(0)) {
      file.error = EBADF;
      return;
    }
    file.fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  } else {
    file.fd = ::open(file.path, O_RDONLY | O_CLOEXEC);
  }
  if (file.fd < 0 || ::fstat(file.fd, &file.st) != 0) {
    file.error = errno;
  } else if (S_ISDIR(file.st.st_mode)) {
    file.error = EISDIR;
  } else if (S_ISFIFO(file.st.st_mode)) {
    // A larger pipe buffer lets each read take more at once: fewer system
    // calls and wake-ups. Only a speed-up, so a refusal is fine.
    ::fcntl(file.fd, F_SETPIPE_SZ, 1 << 20);
  } else if (file.is_regular() && &file == &input_) {
    const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
    input_offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    input_size_ = size > input_offset_ ? size - input_offset_ : 0;
    // A file that says it is empty may not be (the proc file system's are
    // not): looked at now, as its size is taken.
    char byte;
    input_sized_ = input_size_ > 0 || ::pread(file.fd, &byte, 1, static_cast<off_t>(input_offset_)) == 0;
  }
}

// Opens an output without emptying it and without waiting for a FIFO's
// reader; a missing file is created, and remembered as this run's.
void FileSet::open_output(RunFile& file) {
  if (const int standard = standard_output_named(file.path); standard >= 0) {
    // A descriptor of its own on the same open file: the position and the
    // append mode are shared, and closing it leaves the standard one open.
    file.standard = standard;
    if (closed_standard(standard)) {
      file.error = EBADF;
      return;
    }
    file.fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
    if (file.fd < 0 || ::fstat(file.fd, &file.st) != 0) file.error = errno;
    return;
  }
  file.fd = ::open(file.path, kOutputFlags);
  if (file.fd < 0 && errno == ENXIO) {
    struct stat st;
    if (::stat(file.path, &st) == 0 && S_ISFIFO(st.st_mode)) {
      file.waiting_fifo = true;
      file.st = st;
      return;
    }
    errno = ENXIO;
  }
  if (file.fd < 0 && errno == ENOENT) {
    file.fd = ::open(file.path, kOutputFlags | O_CREAT | O_EXCL, 0666);
    if (file.fd >= 0) {
      file.created = true;
      file.created_path = file.path;
    } else if (errno == EEXIST) {
      // The path exists but leads nowhere: a symbolic link to a file that
      // does not exist yet. That file is created, as a shell's redirection
      // would, and known to be this run's.
      std::string target;
      if (dangling_target(file.path, target)) {
        file.fd = ::open(target.c_str(), kOutputFlags | O_CREAT | O_EXCL, 0666);
        if (file.fd >= 0) {
          file.created = true;
          file.created_path = std::move(target);
        }
      }
    }
  }
  if (file.fd < 0 || ::fstat(file.fd, &file.st) != 0) file.error = errno;
}

void FileSet::open_waiting_fifo(RunFile& file) {
  file.waiting_fifo = false;
  do {
    file.fd = ::open(file.path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0 || ::fstat(file.fd, &file.st) != 0) file.error = errno;
}

bool FileSet::open() { return open(true); }

bool FileSet::open(bool empty_outputs) {
  const std::vector<RunFile*> readers = inputs();
  for (RunFile* file : readers) open_input(*file);
  const bool has_vocabulary_in = vocabulary_in_.path != nullptr;
  const std::vector<RunFile*> files = outputs();
  for (RunFile* file : files) open_output(*file);

  bool ok = true;
  for (const RunFile* file : readers) ok = ok && file->error == 0;
  for (const RunFile* file : files) ok = ok && file->error == 0;

  std::vector<std::pair<const RunFile*, const RunFile*>> collisions;
  if (ok) {
    if (has_vocabulary_in && same_file(vocabulary_in_, input_)) collisions.emplace_back(&input_, &vocabulary_in_);
    for (std::size_t i = 0; i < files.size(); ++i) {
      RunFile& file = *files[i];
      for (RunFile* reader : readers) {
        if (!same_file(file, *reader)) continue;
        // The vocabulary file may be the starting vocabulary's: it is
        // replaced at the end.
        if (reader == &vocabulary_in_ && &file == &outputs_[kVocabulary] && file.is_regular() && !decoding_) {
          vocabulary_replaces_input_ = true;
        } else {
          collisions.emplace_back(&file, reader);
        }
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (same_file(file, *files[j])) collisions.emplace_back(&file, files[j]);
      }
    }
    ok = collisions.empty();
  }

  // Only now is a FIFO's reader waited for, and an output emptied.
  for (RunFile* file : files) {
    if (ok && file->waiting_fifo && !never_wait_) {
      open_waiting_fifo(*file);
      ok = file->error == 0;
    }
  }
  if (ok && vocabulary_replaces_input_) {
    // Written beside it and renamed over it at the end, never emptied: the
    // new file is made now, before any output is emptied, so that a folder
    // that takes no new file fails the run while nothing has changed. A
    // frozen vocabulary is left alone.
    RunFile& vocabulary = outputs_[kVocabulary];
    ::close(std::exchange(vocabulary.fd, -1));
    if (!keep_vocabulary_in_) {
      if (replacement_.open(vocabulary.path)) {
        vocabulary.fd = replacement_.release_fd();
      } else {
        vocabulary.error = errno;
        ok = false;
      }
    }
  }
  if (ok && empty_outputs) ok = empty_regular_outputs();
  if (ok) {
    for (RunFile* file : files) {
      if (file->standard >= 0 || file->fd < 0) continue;
      const int flags = ::fcntl(file->fd, F_GETFL);
      if (flags < 0 || ::fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file->error = errno;
        ok = false;
        break;
      }
    }
  }
  if (ok) return true;
  report_failure(collisions);
  return false;
}

bool FileSet::empty_regular_outputs() {
  for (RunFile* file : outputs()) {
    if (file->fd >= 0 && file->is_regular() && !file->created && file->standard < 0 &&
        ::ftruncate(file->fd, 0) != 0) {
      file->error = errno;
      return false;
    }
  }
  return true;
}

bool FileSet::empty_outputs() {
  if (empty_regular_outputs()) return true;
  report_failure({});
  return false;
}

namespace {
constexpr char kOpeningFailed[] = "Error opening Files\n";
}  // namespace

FileSet::Paths FileSet::paths_of(const Options& options) {
  return {.input = options.input,
          .ids = options.ids,
          .vocabulary = options.vocabulary,
          .counts = options.counts,
          .offsets = options.offsets,
          .document_counts = options.document_counts,
          .file_offsets = options.file_offsets,
          .input_is_list = options.files0_from,
          .vocabulary_in = options.vocabulary_in,
          .keep_vocabulary_in = options.frozen};
}

void FileSet::report_opening_failed() {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kOpeningFailed, sizeof kOpeningFailed - 1);
}

void FileSet::report_failure(const std::vector<std::pair<const RunFile*, const RunFile*>>& collisions) {
  report_opening_failed();
  for (const RunFile* file : inputs()) {
    if (file->error != 0) report_cannot_open(*file);
  }
  for (const RunFile* file : outputs()) {
    if (file->error != 0) report_cannot_open(*file);
  }
  for (const auto& [output, other] : collisions) {
    complain("%s %s is the same file as %s %s", output->role, quote(output->path).c_str(), other->role,
             quote(other->path).c_str());
  }
  remove_created();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool ReplacementFile::open(const char* path) {
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) {
    if (errno != ENOENT) return false;
    return open_new(path);
  }
  target_ = resolved;
  struct stat old;
  if (::stat(resolved, &old) != 0) return false;
  const std::size_t slash = target_.rfind('/');
  temporary_ = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX";
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    temporary_.clear();
    return false;
  }
  // The owner only where allowed (root); the permissions always.
  [[maybe_unused]] const int ignored = ::fchown(fd_, old.st_uid, old.st_gid);
  if (::fchmod(fd_, old.st_mode & 07777) != 0) return false;
  return true;
}

bool ReplacementFile::open_new(const char* path) {
  // A dangling symbolic link stands for the file it names, made here.
  std::string target = path;
  char link[PATH_MAX];
  for (int hops = 0; hops < 40; ++hops) {
    const ssize_t size = ::readlink(target.c_str(), link, sizeof link - 1);
    if (size < 0) break;
    const std::string next(link, static_cast<std::size_t>(size));
    const std::size_t slash = target.rfind('/');
    target = next.starts_with('/') || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
  // Made with mode 0666 for the kernel to apply the umask, as for any new
  // file: a name of our own, tried until one is free.
  std::uint64_t salt = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
                       static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&target));
  for (int attempt = 0; attempt < 100; ++attempt) {
    salt = salt * 6364136223846793005u + 1442695040888963407u;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(salt));
    std::string temporary = folder + "." + name + "." + std::string(suffix, 12);
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      target_ = target;
      temporary_ = std::move(temporary);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool ReplacementFile::commit() {
  const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) {
    errno = error;
    return false;
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  // The rename is an entry of the folder: synced with it, it survives a
  // crash. A folder that cannot be synced (some file systems refuse) holds
  // the new file all the same.
  const std::string folder = target_.substr(0, target_.rfind('/') + 1);
  const int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    [[maybe_unused]] const int ignored = ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return true;
}

void FileSet::remove_created() {
  for (RunFile& file : outputs_) {
    if (!file.created) continue;
    ::unlink(file.created_path.c_str());
    file.created = false;
  }
}

}  // namespace wordids
