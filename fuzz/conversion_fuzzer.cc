// libFuzzer target: runs the real token reader, vocabulary and ID writer over
// random bytes, read in blocks of a random size, and compares both files with
// the naive model of the tests. Any difference aborts.
//
// The first byte picks the block size and the size of the ID text cache, from
// 2 entries, where words keep evicting each other, to 256; the rest is the
// input text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "id_writer.h"
#include "output_file.h"
#include "testing/naive_model.h"
#include "token_reader.h"
#include "vocabulary.h"

namespace {

int memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", 0);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  return bytes;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block_size = 1 + data[0] % 32;
  const unsigned cache_bits = 1 + (data[0] >> 5);
  ++data;
  --size;

  const int input = memory_file(data, size);
  const int ids_fd = ::memfd_create("ids", 0);
  const int vocabulary_fd = ::memfd_create("vocabulary", 0);
  {
    wordids::TokenReader reader(input, block_size);
    wordids::OutputFile ids(::dup(ids_fd));
    wordids::Vocabulary vocabulary;
    wordids::IdWriter writer(ids, vocabulary, cache_bits);
    while (!reader.at_end()) {
      if (reader.line_feed_ahead()) writer.line_end();
      const auto token = reader.next_token();
      if (!token || ((*token)[0] >= '0' && (*token)[0] <= '9')) continue;
      check(writer.word(*token), "vocabulary full");
    }
    check(writer.finish(), "vocabulary full");
    check(ids.close(), "ID file write");
    wordids::OutputFile vocabulary_out(::dup(vocabulary_fd));
    vocabulary.write_to(vocabulary_out);
    check(vocabulary_out.close(), "vocabulary file write");
  }
  const wordids::testing::Conversion expected = wordids::testing::naive_convert(
      std::string_view(reinterpret_cast<const char*>(data), size));
  check(contents(ids_fd) == expected.ids, "ID file");
  check(contents(vocabulary_fd) == expected.vocabulary, "vocabulary file");
  ::close(input);
  ::close(ids_fd);
  ::close(vocabulary_fd);
  return 0;
}
