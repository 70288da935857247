// Writes COUNT distinct 8-byte words, one per line: with "hostile", words
// whose unseeded XXH3 hashes share their high 32 bits, as a crafted corpus
// would hold to flood an unkeyed hash table; with "random", random words of
// the same shape, to compare with.
//
// Usage: hostile_corpus COUNT hostile|random
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>

#include "testing/colliding_words.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: hostile_corpus COUNT hostile|random\n", stderr);
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  std::string out;
  if (std::string_view(argv[2]) == "hostile") {
    for (const std::string& word : wordids::testing::words_colliding_without_seed(count)) out += word + '\n';
  } else {
    std::mt19937_64 random(7);
    std::unordered_set<std::string> seen;
    while (seen.size() < count) {
      std::string word(8, 'a');
      for (char& c : word) c = static_cast<char>('a' + random() % 26);
      if (seen.insert(word).second) out += word + '\n';
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
