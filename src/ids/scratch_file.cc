/*
 * Creates temporary files that are reachable only through the returned descriptor, so their space
 * is freed once the last descriptor is closed.
 */
#include "ids/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wordids {

namespace {

int unnamed_file_in(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Other errors, such as a missing directory, go straight back to the caller, which may try
  // elsewhere.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = directory + "/.wordids-scratch-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

int scratch_file_near(const char* near) {
  if (std::strcmp(near, "-") != 0) {
    std::string directory = near;
    const std::size_t slash = directory.rfind('/');
    // "out/ids" gives "out", "/ids" gives "/" and "ids" gives ".".
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    const int fd = unnamed_file_in(directory);
    if (fd >= 0) return fd;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return unnamed_file_in(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
}

}  // namespace wordids
