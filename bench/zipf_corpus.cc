// Writes a seeded synthetic corpus whose word frequencies follow Zipf's law
// and whose vocabulary grows without bound: tens of millions of distinct
// words when asked for enough tokens.
//
// It is a Yule-Simon process: each token is a new word with probability
// `new_word_rate`, and otherwise repeats the word of a uniformly chosen
// earlier token, which makes a word's chance grow with its count. Words are
// spelt from syllables, with the length of a real vocabulary's rarer words.
//
// Usage: zipf_corpus TOKENS NEW_WORD_RATE SEED > corpus.txt
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// 48 syllables of two or three letters.
const char* const kSyllables[] = {
    "ka",  "to",  "ri",  "ne",  "mo",  "sa",  "lu",  "pe",  "di",  "go",  "ha",  "vi",
    "ba",  "ze",  "fo",  "wu",  "tra", "ste", "pli", "gro", "cha", "shi", "bla", "dro",
    "kel", "man", "tor", "lin", "ves", "pur", "dam", "rok", "an",  "el",  "is",  "or",
    "un",  "ay",  "ent", "ing", "ous", "ter", "ble", "ist", "ard", "ion", "ash", "ick",
};
constexpr std::uint64_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];

// A distinct spelling for every word number: its digits in bijective base 48.
void spell(std::uint64_t number, std::string& out) {
  out.clear();
  std::uint64_t n = number + 1;
  while (n > 0) {
    --n;
    out += kSyllables[n % kSyllableCount];
    n /= kSyllableCount;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("Usage: zipf_corpus TOKENS NEW_WORD_RATE SEED\n", stderr);
    return 2;
  }
  const std::uint64_t tokens = std::strtoull(argv[1], nullptr, 10);
  const double new_word_rate = std::strtod(argv[2], nullptr);
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  std::uniform_real_distribution<double> coin(0.0, 1.0);

  std::vector<std::uint32_t> history;
  history.reserve(tokens);
  std::uint32_t next_word = 0;
  std::uint64_t line_left = 0;
  std::string word;
  std::string line;
  for (std::uint64_t t = 0; t < tokens; ++t) {
    std::uint32_t w;
    if (history.empty() || coin(random) < new_word_rate) {
      w = next_word++;
    } else {
      w = history[random() % history.size()];
    }
    history.push_back(w);
    spell(w, word);
    if (line_left == 0) line_left = 4 + random() % 17;
    line += word;
    line += --line_left == 0 ? '\n' : ' ';
    if (line.size() > (1 << 16)) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      line.clear();
    }
  }
  if (!line.empty() && line.back() == ' ') line.back() = '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
