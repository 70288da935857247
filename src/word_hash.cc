/*
 * Hashes words with XXH3 under the object's seed, so hashes compare only between objects of equal
 * seed, and draws random seeds.
 */
#include "word_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include <xxhash.h>

namespace wordids {

std::uint64_t WordHash::operator()(std::string_view word) const {
  return XXH3_64bits_withSeed(word.data(), word.size(), seed_);
}

std::uint64_t WordHash::random_seed() {
  std::uint64_t seed = 0;
  // Anything but a full 8 bytes, the error result -1 included, leads to the fallback.
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t mixed[3] = {static_cast<std::uint64_t>(now.tv_nsec),
                                  static_cast<std::uint64_t>(now.tv_sec),
                                  static_cast<std::uint64_t>(::getpid())};
  return XXH3_64bits(mixed, sizeof mixed);
}

}  // namespace wordids
