// plan_shares against what a plan must be: the shares cover the list in
// order, cut only plain files, inside them, and hold about a rank's part
// of the bytes each.
#include "input_shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace wordids::mpi {
namespace {

// The bytes of rank r's share as planned: from starts[r] to starts[r + 1].
std::uint64_t share_bytes(const std::vector<SharedFile>& files, const ShareStart& from,
                          const ShareStart& to) {
  std::uint64_t bytes = 0;
  for (std::size_t f = from.file; f < files.size() && (f < to.file || (f == to.file && to.byte > 0)); ++f) {
    const std::uint64_t begin = f == from.file ? from.byte : 0;
    const std::uint64_t end = f == to.file ? to.byte : files[f].size;
    bytes += end - begin;
  }
  return bytes;
}

TEST(InputSharesTest, SharesCoverTheListInOrderCutOnlyPlainFilesAndAreBalanced) {
  std::mt19937 random(99);
  std::vector<std::vector<SharedFile>> lists = {
      {},
      {{0, false}, {0, true}},
      {{1000, false}},
      {{1000, true}},
      {{10, true}, {0, false}, {5000, true}, {3, false}},
  };
  for (int i = 0; i < 200; ++i) {
    std::vector<SharedFile> files(random() % 12);
    for (SharedFile& file : files) file = {random() % 4 == 0 ? 0 : random() % 10'000, random() % 2 == 0};
    lists.push_back(files);
  }
  for (const std::vector<SharedFile>& files : lists) {
    std::uint64_t total = 0;
    std::uint64_t largest_whole = 0;
    for (const SharedFile& file : files) {
      total += file.size;
      if (file.whole) largest_whole = std::max(largest_whole, file.size);
    }
    for (std::size_t ranks = 1; ranks <= 9; ++ranks) {
      SCOPED_TRACE(std::to_string(files.size()) + " files, " + std::to_string(ranks) + " ranks");
      const std::vector<ShareStart> starts = plan_shares(files, ranks);
      ASSERT_EQ(starts.size(), ranks + 1);
      EXPECT_EQ(starts.front(), (ShareStart{0, 0}));
      EXPECT_EQ(starts.back(), (ShareStart{files.size(), 0}));
      std::uint64_t covered = 0;
      for (std::size_t r = 0; r < ranks; ++r) {
        const ShareStart& from = starts[r];
        const ShareStart& to = starts[r + 1];
        EXPECT_LE(std::tie(from.file, from.byte), std::tie(to.file, to.byte));
        // A cut only inside a plain file, never at or past its end.
        if (to.byte > 0) {
          ASSERT_LT(to.file, files.size());
          EXPECT_FALSE(files[to.file].whole);
          EXPECT_LT(to.byte, files[to.file].size);
        }
        const std::uint64_t bytes = share_bytes(files, from, to);
        covered += bytes;
        // About a rank's part of the bytes: a whole file may move a share's
        // end by half its size.
        EXPECT_LE(bytes, total / ranks + largest_whole + 1);
      }
      EXPECT_EQ(covered, total);
    }
  }
}

}  // namespace
}  // namespace wordids::mpi
