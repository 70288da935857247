#include "testing/colliding_words.h"

#include <xxhash.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace wordids::testing {

namespace {

constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ULL;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// The inverse of multiplying by an odd number, modulo 2^64 (Newton's method).
std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// The inverse of x ^ rotl(x, 49) ^ rotl(x, 24), a linear map over GF(2):
// the columns of its matrix, inverted by Gauss-Jordan elimination.
std::uint64_t unrotate(std::uint64_t y) {
  std::array<std::uint64_t, 64> rows{};  // row i: which input bits make output bit i
  for (std::size_t bit = 0; bit < 64; ++bit) {
    const std::uint64_t x = std::uint64_t{1} << bit;
    const std::uint64_t image = x ^ rotl(x, 49) ^ rotl(x, 24);
    for (std::size_t i = 0; i < 64; ++i) {
      if ((image >> i) & 1) rows[i] |= x;
    }
  }
  // Solve rows * x = y.
  std::array<std::uint64_t, 64> value{};
  for (std::size_t i = 0; i < 64; ++i) value[i] = (y >> i) & 1;
  for (std::size_t column = 0; column < 64; ++column) {
    std::size_t pivot = column;
    while (pivot < 64 && !((rows[pivot] >> column) & 1)) ++pivot;
    if (pivot == 64) throw std::logic_error("the mix is not invertible");
    std::swap(rows[pivot], rows[column]);
    std::swap(value[pivot], value[column]);
    for (std::size_t i = 0; i < 64; ++i) {
      if (i != column && ((rows[i] >> column) & 1)) {
        rows[i] ^= rows[column];
        value[i] ^= value[column];
      }
    }
  }
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 64; ++i) x |= value[i] << i;
  return x;
}

// The input of XXH3's final mix for 8-byte words that gives `hash`.
std::uint64_t unmix(std::uint64_t hash) {
  const std::uint64_t inverse = inverse_of(kMultiplier);
  std::uint64_t h = hash ^ (hash >> 28) ^ (hash >> 56);
  h *= inverse;
  h ^= (h >> 35) + 8;
  h *= inverse;
  return unrotate(h);
}

std::uint64_t input64_of(const char word[8]) {
  std::uint32_t first;
  std::uint32_t last;
  std::memcpy(&first, word, 4);
  std::memcpy(&last, word + 4, 4);
  return (std::uint64_t{first} << 32) | last;
}

bool is_token_byte(unsigned char c) {
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0');
}

}  // namespace

std::uint64_t unseeded_hash(const std::string& word) { return XXH3_64bits(word.data(), word.size()); }

std::vector<std::string> words_colliding_without_seed(std::size_t count, std::uint32_t high_bits) {
  // The key XXH3 mixes into the input, found from one known word.
  const char known[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::uint64_t key = unmix(XXH3_64bits(known, 8)) ^ input64_of(known);

  std::vector<std::string> words;
  for (std::uint64_t low = 0; words.size() < count; ++low) {
    const std::uint64_t hash = (std::uint64_t{high_bits} << 32) | (low * 0x9E3779B1u & 0xFFFFFFFFu);
    const std::uint64_t input = unmix(hash) ^ key;
    const std::uint32_t first = static_cast<std::uint32_t>(input >> 32);
    const auto last = static_cast<std::uint32_t>(input);
    std::string word(8, '\0');
    std::memcpy(word.data(), &first, 4);
    std::memcpy(word.data() + 4, &last, 4);
    bool usable = !(word[0] >= '0' && word[0] <= '9');
    for (const char c : word) usable = usable && is_token_byte(static_cast<unsigned char>(c));
    if (!usable) continue;
    if (unseeded_hash(word) != hash) throw std::logic_error("XXH3 changed: the crafted words do not collide");
    words.push_back(word);
  }
  return words;
}

}  // namespace wordids::testing
