#pragma once

#include <xxhash.h>

#include <cstdint>
#include <string_view>

namespace wordids {

// The hashes of words for every table of a run, keyed by a seed drawn at
// random for the run, so that nobody can make words that collide on purpose
// (with the public, unseeded XXH3, 40,000 crafted 8-byte words took seconds
// where random ones take milliseconds). Ids never depend on them: only the
// speed of the lookups does.
class WordHash {
 public:
  explicit WordHash(std::uint64_t seed);

  // XXH3 with the seed: what the Vocabulary takes words by.
  std::uint64_t operator()(std::string_view word) const {
    return XXH3_64bits_withSeed(word.data(), word.size(), seed_);
  }

  // A cheaper hash of a word of at most 16 bytes, given as its bytes padded
  // with NULs: the product of the two halves, each mixed with a key made
  // from the seed, folded to 64 bits. For tables of their own.
  std::uint64_t short_word(std::uint64_t low, std::uint64_t high) const {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(low ^ key_low_) * static_cast<Wide>(high ^ key_high_);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  std::uint64_t seed() const { return seed_; }

  // A seed from the kernel's random source (getrandom), or, if that fails,
  // from the clock and the process.
  static std::uint64_t random_seed();

 private:
  std::uint64_t seed_;
  std::uint64_t key_low_;
  std::uint64_t key_high_;
};

}  // namespace wordids
