// The inflaters fed a piece at a time, as a stream of a file feeds them.
#include "input/decompressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/process.h"

namespace wordids {
namespace {

// Fills the stack below the caller with bytes other than zero, so that a
// library that reads stack memory it never wrote finds them there.
[[gnu::noinline]] void scribble_stack() {
  volatile char bytes[1 << 16];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<char>(0xFF);
}

std::string inflate(const std::string& data, std::size_t in_piece, std::size_t out_piece, bool& whole) {
  const auto decompressor = Decompressor::make(Decompressor::recognize(data));
  std::string inflated;
  std::string room(out_piece, '\0');
  std::size_t used = 0;
  for (;;) {
    const char* in = data.data() + used;
    char* out = room.data();
    scribble_stack();
    if (!decompressor->inflate(in, data.data() + std::min(data.size(), used + in_piece), out,
                               room.data() + room.size())) {
      whole = false;
      return inflated;
    }
    used = static_cast<std::size_t>(in - data.data());
    inflated.append(room.data(), static_cast<std::size_t>(out - room.data()));
    if (used == data.size() && out == room.data()) break;
  }
  whole = decompressor->finish();
  return inflated;
}

TEST(DecompressorTest, AGzipHeaderThatComesInPiecesIsReadWhole) {
  // A member whose header names its file, as gzip writes one, and another
  // after it: fed a byte at a time, or 6 bytes first as a stream does, it
  // inflates to what it does fed whole.
  const std::string seed = testing::read_file(WORDIDS_SOURCE_DIR "/fuzz/decompression-corpus/gzip-seed");
  std::string member = "\x1f\x8b";
  member += seed.substr(1);
  const std::string data = member + member;
  bool whole = false;
  const std::string expected = inflate(data, data.size(), 1 << 16, whole);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(expected.empty());
  for (const std::size_t in_piece : {std::size_t{1}, std::size_t{6}, std::size_t{11}}) {
    for (const std::size_t out_piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(in_piece) + " in, " + std::to_string(out_piece) + " out");
      EXPECT_EQ(inflate(data, in_piece, out_piece, whole), expected);
      EXPECT_TRUE(whole);
    }
  }
}

}  // namespace
}  // namespace wordids
