#include "conversion/known_word_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace wordids {
namespace {

// Words of at most 16 bytes, each in a zeroed slot of 32, since a lookup
// reads 16 bytes from where the word begins.
class Words {
 public:
  explicit Words(std::size_t count) : slots_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string word = "w";
      word += std::to_string(i * 7919);
      std::memcpy(slots_[i].data(), word.data(), word.size());
      sizes_.push_back(word.size());
    }
  }
  std::string_view operator[](std::size_t i) const { return {slots_[i].data(), sizes_[i]}; }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<std::array<char, 32>> slots_{};
  std::vector<std::size_t> sizes_;
};

// The id the cache gives `word`, or -1.
long long found(const KnownWordCache& cache, std::string_view word) {
  WordId id = -1;
  return cache.find(cache.probe_of(word), id) != 0 ? id : -1;
}

TEST(KnownWordCacheTest, AFullCacheTakesWordsMetOftenInPlaceOfOthers) {
  // Two sets of two entries: the first words take them; later ones find no
  // free entry and get in only in place of another.
  const WordHash hash(11);
  KnownWordCache cache(hash, 1);
  const Words words(64);
  for (std::size_t i = 0; i < words.size(); ++i) cache.publish(words[i], static_cast<WordId>(i));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const long long id = found(cache, words[i]);
    if (id >= 0) {
      EXPECT_EQ(id, static_cast<long long>(i));
      ++kept;
    }
  }
  EXPECT_EQ(kept, 4u) << "four entries, each taken once";
  EXPECT_TRUE(cache.mostly_full());
  std::size_t latecomer = words.size() - 1;
  while (found(cache, words[latecomer]) >= 0) --latecomer;
  cache.publish(words[latecomer], 1000);
  EXPECT_EQ(found(cache, words[latecomer]), -1) << "without replace, a full cache stays as it is";
  cache.publish(words[latecomer], 1000, true);
  EXPECT_EQ(found(cache, words[latecomer]), 1000);
  // Every word, taken in place of another in turn, is found right after,
  // and the cache never holds a word with another's id.
  for (std::size_t i = 0; i < words.size(); ++i) {
    cache.publish(words[i], static_cast<WordId>(i), true);
    ASSERT_EQ(found(cache, words[i]), static_cast<long long>(i));
    for (std::size_t j = 0; j < words.size(); ++j) {
      const long long id = found(cache, words[j]);
      ASSERT_TRUE(id == -1 || id == static_cast<long long>(j) || (j == latecomer && id == 1000)) << j;
    }
  }
}

TEST(KnownWordCacheTest, ReadersNeverSeeAWordWithAnothersId) {
  // One thread puts words in place of others as fast as it can, in a cache
  // of four entries; the readers check every id they find. A reader that
  // took an entry's key from one word and its id from the next would fail.
  const WordHash hash(5);
  KnownWordCache cache(hash, 1);
  const Words words(16);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> wrong{0};
  const auto read = [&] {
    while (!done.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        const long long id = found(cache, words[i]);
        if (id >= 0) hits.fetch_add(1, std::memory_order_relaxed);
        if (id >= 0 && id != static_cast<long long>(i)) wrong.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::thread reader(read);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < words.size(); ++i) cache.publish(words[i], static_cast<WordId>(i), true);
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 0u) << "the readers found words while they were replaced";
}

}  // namespace
}  // namespace wordids
