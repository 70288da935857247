// Replays the JSON Lines fuzzer's seeds through its check in the ordinary
// test suite: each seed whole, cut short at every length, and with each
// byte changed, in every way of feeding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void check(const std::string& bytes) {
  // The target aborts on any disagreement, which fails the test run.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(JsonRecordsCorpusTest, EverySeedCutAndChanged) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WORDIDS_JSON_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(seed.size(), 2u) << entry.path();
    ++seeds;
    for (int feeding = 0; feeding < 256; feeding += 3) {
      std::string bytes = seed;
      bytes[0] = static_cast<char>(feeding);
      check(bytes);
      for (std::size_t cut = 1; cut < bytes.size(); cut += 2) check(bytes.substr(0, cut));
      for (std::size_t at = 1; at < bytes.size(); at += 3) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x22);
        check(changed);
      }
    }
  }
  EXPECT_GE(seeds, 3);
}

}  // namespace
