// libFuzzer target: runs the real conversion, with its token reader,
// vocabulary and ID writer, over random bytes, read in blocks of a random size, and
// compares both files with the naive model of the tests. Any difference
// aborts.
//
// The first byte picks the block size and the size of the ID text cache, from
// 2 entries, where words keep evicting each other, to 256; the rest is the
// input text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conversion.h"
#include "output_file.h"
#include "testing/memory_file.h"
#include "testing/naive_model.h"

namespace {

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
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const int input = wordids::testing::memory_file(text);
  const int ids_fd = wordids::testing::memory_file("");
  const int vocabulary_fd = wordids::testing::memory_file("");
  {
    wordids::StopReason stop;
    wordids::OutputFile ids(::dup(ids_fd), &stop, 0);
    wordids::OutputFile vocabulary(::dup(vocabulary_fd), &stop, 1);
    wordids::ConversionSettings settings;
    settings.block_size = block_size;
    settings.cache_bits = cache_bits;
    wordids::convert({.fd = input, .size = text.size()}, ids, vocabulary, stop, settings);
    check(!stop.stopped(), "stopped");
    check(ids.close(), "ID file write");
    check(vocabulary.close(), "vocabulary file write");
  }
  const wordids::testing::Conversion expected = wordids::testing::naive_convert(text);
  check(wordids::testing::contents(ids_fd) == expected.ids, "ID file");
  check(wordids::testing::contents(vocabulary_fd) == expected.vocabulary, "vocabulary file");
  ::close(input);
  ::close(ids_fd);
  ::close(vocabulary_fd);
  return 0;
}
