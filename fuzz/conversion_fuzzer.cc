// libFuzzer target: runs the real conversion, on either path, over random
// bytes, and compares both files with the naive model of the tests. Any
// difference aborts.
//
// The first two bytes pick how: the first, the one-thread path's block size
// (1 to 32 bytes) and the size of its ID text cache (2 entries, where words
// keep evicting each other, to 256), and as many sets in the chunked path's
// cache of known words, so that it fills; the second, the number of threads (1
// to 4), the chunk size (1 to 190 bytes) and whether the input is read as a
// file of known size, in chunks side by side, or in order, as a pipe is.
// The low two bits of the first byte turn on the options: every line feed
// a line end, and the counts. The rest is the input text.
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
  if (size < 2) return 0;
  wordids::ConversionSettings settings;
  settings.block_size = 1 + data[0] % 32;
  settings.cache_bits = 1 + (data[0] >> 5);
  settings.known_cache_bits = 1 + (data[0] >> 5);
  settings.threads = 1 + (data[1] & 3);
  settings.chunk_size = 1 + static_cast<std::size_t>((data[1] >> 2) & 31) * 6;
  const bool in_order = (data[1] & 0x80) != 0;
  // The options, from the low bits of the first byte again.
  const wordids::testing::ModelOptions options{.lines = (data[0] & 1) != 0, .counts = (data[0] & 2) != 0};
  settings.lines = options.lines;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const int input = wordids::testing::memory_file(text);
  const int ids_fd = wordids::testing::memory_file("");
  const int vocabulary_fd = wordids::testing::memory_file("");
  const int counts_fd = wordids::testing::memory_file("");
  {
    wordids::StopReason stop;
    wordids::OutputFile ids(::dup(ids_fd), &stop, 0);
    wordids::OutputFile vocabulary(::dup(vocabulary_fd), &stop, 1);
    wordids::OutputFile counts(::dup(counts_fd), &stop, 2);
    wordids::TokenReader::Source source{.fd = input};
    if (!in_order) source.size = text.size();
    wordids::convert(source, ids, vocabulary, options.counts ? &counts : nullptr, stop, settings);
    check(!stop.stopped(), "stopped");
    check(ids.close(), "ID file write");
    check(vocabulary.close(), "vocabulary file write");
    check(counts.close(), "counts file write");
  }
  const wordids::testing::Conversion expected = wordids::testing::naive_convert(text, options);
  check(wordids::testing::contents(ids_fd) == expected.ids, "ID file");
  check(wordids::testing::contents(vocabulary_fd) == expected.vocabulary, "vocabulary file");
  check(wordids::testing::contents(counts_fd) == expected.counts, "counts file");
  for (const int fd : {input, ids_fd, vocabulary_fd, counts_fd}) ::close(fd);
  return 0;
}
