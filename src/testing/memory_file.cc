/*
 * Backs test files with anonymous memory: one function fills a descriptor and rewinds it for the
 * code under test, and the others read back what was written to one.
 */
#include "testing/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace wordids::testing {

int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("test", 0);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot make a memory file");
  }
  return fd;
}

std::string contents(int fd) {
  // Seeking to the end gives the size; pread then reads from byte 0, wherever the position is.
  std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot read a memory file");
  }
  return bytes;
}

std::string drain(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
  return bytes;
}

}  // namespace wordids::testing
