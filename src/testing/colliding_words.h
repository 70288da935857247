#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wordids::testing {

// `count` distinct 8-byte words whose unseeded XXH3 hashes share their high
// 32 bits, so that a table indexed by those bits without a seed would start
// every one of them in the same slot: the hash flooding a crafted corpus can
// attempt. Made by running XXH3's mix for 4 to 8 bytes backwards, which it
// allows. Every word is a valid token that does not begin with a digit.
std::vector<std::string> words_colliding_without_seed(std::size_t count, std::uint32_t high_bits = 0x5EED);

// The unseeded XXH3 hash, for checking such words.
std::uint64_t unseeded_hash(const std::string& word);

}  // namespace wordids::testing
