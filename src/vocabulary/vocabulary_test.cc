#include "vocabulary/vocabulary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/output_file.h"
#include "testing/colliding_words.h"
#include "testing/memory_file.h"

namespace wordids {
namespace {

// What write_to() puts into a file.
std::string written(const Vocabulary& vocabulary) {
  const int fd = testing::memory_file("");
  OutputFile out(::dup(fd));
  vocabulary.write_to(out);
  EXPECT_TRUE(out.close());
  std::string bytes = testing::contents(fd);
  ::close(fd);
  return bytes;
}

TEST(VocabularyTest, IdsFollowFirstAppearance) {
  Vocabulary vocabulary;
  EXPECT_EQ(vocabulary.id_of("the"), 0);
  EXPECT_EQ(vocabulary.id_of("cat"), 1);
  EXPECT_EQ(vocabulary.id_of("the"), 0);
  EXPECT_EQ(vocabulary.id_of("dog"), 2);
  EXPECT_EQ(vocabulary.size(), 3u);
  EXPECT_EQ(written(vocabulary), "the\ncat\ndog\n");
}

TEST(VocabularyTest, WordsAreExactBytes) {
  Vocabulary vocabulary;
  const std::vector<std::string> words = {"The", "the", "THE",      "end.", "end",
                                          "en",  "e",   "\xC3\xA9", "\xC3", std::string("a\x1A")};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(vocabulary.id_of(words[i]), static_cast<WordId>(i)) << words[i];
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(vocabulary.id_of(words[i]), static_cast<WordId>(i)) << words[i];
    EXPECT_EQ(vocabulary.word(static_cast<WordId>(i)), words[i]);
  }
}

TEST(VocabularyTest, FindsEveryWordWhateverTheLengthsBeforeIt) {
  // Words are found from a mark every 16 words and a one-byte offset every
  // 4, which does not fit once the words before run past 255 bytes.
  static constexpr std::size_t kLengths[] = {1, 2, 60, 63, 64, 85, 86, 127, 128, 254, 255, 256, 300};
  std::mt19937 random(255);
  std::vector<std::string> words;
  Vocabulary vocabulary(Vocabulary::kMaxWords, 255);
  for (int i = 0; i < 3'000; ++i) {
    std::string word(kLengths[random() % std::size(kLengths)], 'a');
    word += std::to_string(i);  // distinct
    ASSERT_EQ(vocabulary.id_of(word), static_cast<WordId>(words.size()));
    words.push_back(word);
  }
  for (std::size_t id = 0; id < words.size(); ++id) {
    ASSERT_EQ(vocabulary.word(static_cast<WordId>(id)), words[id]) << "id " << id;
    ASSERT_EQ(vocabulary.id_of(words[id]), static_cast<WordId>(id)) << "id " << id;
  }
}

TEST(VocabularyTest, MatchesAMapOverManyWordsAndRepeats) {
  // Enough distinct words to grow the table many times, with repeats far apart.
  std::mt19937_64 random(7);
  std::unordered_map<std::string, WordId> model;
  std::string expected_file;
  Vocabulary vocabulary(Vocabulary::kMaxWords, 7);
  for (int i = 0; i < 400'000; ++i) {
    // Drawn from 600 k spellings: about 290 k distinct words, many repeated.
    std::string word;
    for (std::uint64_t n = random() % 600'000 + 1; n > 0; n /= 26) {
      word += static_cast<char>('a' + n % 26);
    }
    if (i % 97 == 0) word += std::string(200 + static_cast<std::size_t>(i % 50), 'z');
    const auto [it, fresh] = model.try_emplace(word, static_cast<WordId>(model.size()));
    if (fresh) expected_file += word + '\n';
    ASSERT_EQ(vocabulary.id_of(word), it->second) << word;
  }
  EXPECT_EQ(vocabulary.size(), model.size());
  EXPECT_GT(model.size(), 200'000u) << "enough words for the table's large-step growth";
  // A large table grows by a quarter at 7/8 full: at most 4 / 0.7 bytes of
  // slots a word, and the marks.
  EXPECT_LE(vocabulary.index_bytes(), vocabulary.size() * 13 / 2);
  EXPECT_EQ(written(vocabulary), expected_file);
}

TEST(VocabularyTest, WordsCraftedToCollideWithoutASeedSpreadOut) {
  const std::vector<std::string> words = testing::words_colliding_without_seed(2000);
  // The fixture: unseeded, every word would start its search in one slot.
  for (const std::string& word : words) ASSERT_EQ(testing::unseeded_hash(word) >> 32, 0x5EEDu);

  Vocabulary vocabulary;
  for (std::size_t i = 0; i < words.size(); ++i)
    ASSERT_EQ(vocabulary.id_of(words[i]), static_cast<WordId>(i));
  std::set<std::uint64_t> homes;
  for (const std::string& word : words) homes.insert(vocabulary.home_of(vocabulary.hash(word)));
  // Random homes for 2000 words in 4096 slots: about 1590 distinct.
  EXPECT_GT(homes.size(), 1400u) << "of " << vocabulary.capacity() << " slots";

  const Vocabulary other;
  EXPECT_NE(other.seed(), vocabulary.seed()) << "a seed of its own for every run";
  EXPECT_NE(other.hash(words[0]), vocabulary.hash(words[0]));
}

TEST(VocabularyTest, ProbesThatRunPastTheEndOfTheTableGoOnAtItsStart) {
  // A table filled to just below its growth, under fixed seeds (each run's
  // own seed would hit the end of the table only now and then): runs of
  // taken slots cross its end, and every word must still be found, by both
  // lookups, from any slot of its run.
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    Vocabulary vocabulary(Vocabulary::kMaxWords, seed);
    const std::size_t capacity = vocabulary.capacity();
    std::vector<std::string> words;
    bool wrapped = false;
    for (std::size_t i = 0; i < capacity * 3 / 4 - 1; ++i) {
      words.emplace_back(1, 'w');
      words.back() += std::to_string(i);
      ASSERT_EQ(vocabulary.id_of(words.back()), static_cast<WordId>(i));
      wrapped = wrapped || vocabulary.home_of(vocabulary.hash(words.back())) >= capacity - 4;
    }
    ASSERT_EQ(vocabulary.capacity(), capacity) << "the table has not grown";
    EXPECT_TRUE(wrapped) << "the fixture: homes at the very end of the table, seed " << seed;
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_EQ(vocabulary.find(words[i], vocabulary.hash(words[i])), static_cast<WordId>(i)) << "seed " << seed;
      ASSERT_EQ(vocabulary.id_of(words[i]), static_cast<WordId>(i)) << "seed " << seed;
    }
    EXPECT_EQ(vocabulary.find("absent", vocabulary.hash("absent")), Vocabulary::kNoWordId);
  }
}

TEST(VocabularyTest, EmptyVocabularyWritesNothing) { EXPECT_EQ(written(Vocabulary()), ""); }

TEST(VocabularyTest, ANewWordBeyondTheLimitGetsNoId) {
  Vocabulary vocabulary(3);
  EXPECT_EQ(vocabulary.id_of("a"), 0);
  EXPECT_EQ(vocabulary.id_of("b"), 1);
  EXPECT_EQ(vocabulary.id_of("c"), 2);
  EXPECT_EQ(vocabulary.id_of("d"), Vocabulary::kNoWordId);
  EXPECT_EQ(vocabulary.id_of("b"), 1);
  EXPECT_EQ(vocabulary.size(), 3u);
  EXPECT_EQ(written(vocabulary), "a\nb\nc\n");
}

}  // namespace
}  // namespace wordids
