/*
 * Derives the keys of the word hashes from one seed and draws such a seed, from the kernel if it
 * can.
 */
#include "vocabulary/word_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace wordids {

WordHash::WordHash(std::uint64_t seed)
    : seed_(seed),
      key_low_(XXH3_64bits_withSeed("low", 3, seed)),
      key_high_(XXH3_64bits_withSeed("high", 4, seed)) {}

std::uint64_t WordHash::random_seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Hashes 24 bytes; the process id tells apart processes that read the same time.
  const std::uint64_t mixed[3] = {static_cast<std::uint64_t>(now.tv_nsec),
                                  static_cast<std::uint64_t>(now.tv_sec),
                                  static_cast<std::uint64_t>(::getpid())};
  return XXH3_64bits(mixed, sizeof mixed);
}

}  // namespace wordids
