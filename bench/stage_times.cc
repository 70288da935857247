// Times the stages of the chunked conversion on one thread, chunk after
// chunk: reading, converting and looking up the words the cache lacked, which
// threads do side by side, and adding the new words and writing, which are
// serial. Prints the serial share of the time and the
// speed-up it allows (Amdahl's law) at 2, 8, 32 and 128 threads.
//
// Usage: stage_times CORPUS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "conversion/chunk.h"
#include "conversion/chunk_source.h"
#include "conversion/uncached_words.h"
#include "conversion/conversion.h"
#include "conversion/known_word_cache.h"
#include "text/output_file.h"
#include "vocabulary/vocabulary.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: stage_times CORPUS\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const wordids::ConversionSettings defaults;
  wordids::Vocabulary vocabulary;
  wordids::KnownWordCache known(vocabulary.word_hash());
  wordids::UncachedWords uncached(vocabulary.word_hash());
  wordids::ChunkSource source({.fd = fd, .size = static_cast<std::uint64_t>(st.st_size)},
                              defaults.chunk_size);
  wordids::OutputFile out_file(::open("/dev/null", O_WRONLY));
  wordids::IdOutput out{out_file};
  const wordids::UnknownWords refusal;
  wordids::StopReason::State why;
  wordids::Chunk chunk;
  double parallel = 0;
  double serial = 0;
  for (std::uint64_t i = 0; i < source.chunk_count(); ++i) {
    const auto start = Clock::now();
    chunk.reset(i);
    source.read_chunk(i, chunk);
    chunk.convert(known, uncached, {});
    chunk.look_up(vocabulary, 0, chunk.uncached_count());
    const auto converted = Clock::now();
    chunk.add_new_words(vocabulary, known, refusal, why, 0);
    chunk.write_to(out);
    const auto written = Clock::now();
    parallel += std::chrono::duration<double>(converted - start).count();
    serial += std::chrono::duration<double>(written - converted).count();
  }
  const double share = serial / (serial + parallel);
  std::printf("{\"parallel_s\": %.3f, \"serial_s\": %.3f, \"serial_share\": %.4f", parallel, serial, share);
  for (const int threads : {2, 8, 32, 128}) {
    std::printf(", \"speedup_%d\": %.2f", threads, 1 / (share + (1 - share) / threads));
  }
  std::printf("}\n");
  return 0;
}
