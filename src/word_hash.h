#pragma once

#include <cstdint>
#include <string_view>

namespace wordids {

// The hash of words for every table of a run: XXH3 keyed by a seed drawn
// at random for the run, so that nobody can make words that collide on
// purpose (with the public, unseeded hash, 40,000 crafted 8-byte words took
// seconds where random ones take milliseconds). Ids never depend on it:
// only the speed of the lookups does.
class WordHash {
 public:
  explicit WordHash(std::uint64_t seed) : seed_(seed) {}

  std::uint64_t operator()(std::string_view word) const;
  std::uint64_t seed() const { return seed_; }

  // A seed from the kernel's random source (getrandom), or, if that fails,
  // from the clock and the process.
  static std::uint64_t random_seed();

 private:
  std::uint64_t seed_;
};

}  // namespace wordids
