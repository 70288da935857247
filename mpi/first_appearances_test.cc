// FirstAppearances against a naive model: the marked words of a rank's
// rounds, sorted by key, take consecutive ids.
#include "first_appearances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace wordids::mpi {
namespace {

TEST(FirstAppearancesTest, MarkedWordsTakeIdsInKeyOrder) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 50; ++trial) {
    // Three ranks; the middle one's rounds, some empty and some long,
    // begin at slices with gaps between them (rounds of several slices).
    const std::vector<std::uint64_t> first_slices = {0, 5, 40, 60};
    std::vector<std::uint64_t> round_first_slices;
    std::vector<std::uint32_t> round_words;
    for (std::uint64_t slice = 5; slice < 40; slice += 1 + random() % 4) {
      round_first_slices.push_back(slice);
      round_words.push_back(random() % 3 == 0 ? 0 : static_cast<std::uint32_t>(random() % 200));
    }
    FirstAppearances firsts(first_slices, round_first_slices, round_words);
    std::set<std::uint64_t> marked;
    for (std::size_t r = 0; r < round_words.size(); ++r) {
      for (std::uint32_t w = 0; w < round_words[r]; ++w) {
        const std::uint64_t key = FirstAppearances::key_of(round_first_slices[r], w);
        EXPECT_EQ(firsts.rank_of(key), 1u);
        EXPECT_EQ(firsts.round_index_of(key), r);
        if (random() % 3 == 0) marked.insert(key);
      }
    }
    for (const std::uint64_t key : marked) firsts.mark(key);
    ASSERT_EQ(firsts.count_marks(), marked.size());
    firsts.set_first_id(1000);
    std::uint64_t id = 1000;
    for (const std::uint64_t key : marked) {
      EXPECT_EQ(firsts.id_of(key), id);
      EXPECT_EQ(firsts.key_of_id(id), key);
      EXPECT_TRUE(firsts.is_first(firsts.round_index_of(key), FirstAppearances::index_of(key)));
      ++id;
    }
  }
  // Ranks without slices: a key goes to the rank that has its slice.
  const FirstAppearances empty({0, 3, 3, 3, 9}, {}, {});
  EXPECT_EQ(empty.rank_of(FirstAppearances::key_of(2, 7)), 0u);
  EXPECT_EQ(empty.rank_of(FirstAppearances::key_of(3, 0)), 3u);
  EXPECT_EQ(empty.rank_of(FirstAppearances::key_of(8, 1)), 3u);
}

}  // namespace
}  // namespace wordids::mpi
