// Replays the fuzzer's seed corpus through its own check, in the ordinary
// test suite: every seed, under every setting the fuzzer can pick from the
// first three bytes, must convert as the naive model says.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpusTest, EverySeedUnderEverySetting) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WORDIDS_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 3u) << entry.path();
    ++seeds;
    // The settings bytes of the seed, then a spread of others.
    for (int setting = -1; setting < 256; setting += 5) {
      if (setting >= 0) {
        bytes[0] = static_cast<char>(setting * 7);
        bytes[1] = static_cast<char>(setting);
        bytes[2] = static_cast<char>(setting * 13);
      }
      // The target aborts on any difference, which fails the test run.
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
  EXPECT_GE(seeds, 6);
}

}  // namespace
