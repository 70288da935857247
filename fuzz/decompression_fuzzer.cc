// Fuzzes the inflaters of --decompress with bytes that are mostly not what
// they claim: the first byte picks the format (whose magic bytes begin the
// data, so that the fuzzer gets past them) and the size of the pieces the
// compressed bytes are fed in. Besides the sanitizers' checks, the bytes
// inflated and the verdict (whole or not) must not depend on how the input
// is cut: fed whole and a few bytes at a time, with room for a few bytes of
// output or a block, they must agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/decompressor.h"

namespace {

using wordids::Decompressor;

// Enough to find a fault, not so much that a small bomb takes the run.
constexpr std::size_t kMaxOutput = std::size_t{4} << 20;

struct Outcome {
  std::string bytes;
  bool whole = false;
  std::string error;
};

Outcome inflate(Decompressor::Format format, std::string_view data, std::size_t in_piece, std::size_t out_piece) {
  Outcome outcome;
  const auto decompressor = Decompressor::make(format);
  std::string room(out_piece, '\0');
  std::size_t used = 0;
  for (;;) {
    const std::size_t end = std::min(data.size(), used + in_piece);
    const char* in = data.data() + used;
    char* out = room.data();
    const bool ok = decompressor->inflate(in, data.data() + end, out, room.data() + room.size());
    used = static_cast<std::size_t>(in - data.data());
    outcome.bytes.append(room.data(), static_cast<std::size_t>(out - room.data()));
    if (!ok) {
      outcome.error = decompressor->error();
      return outcome;
    }
    if (outcome.bytes.size() > kMaxOutput) {
      outcome.error = "too large";
      return outcome;
    }
    // The input has all been given and nothing more comes out.
    if (used == data.size() && out == room.data()) break;
  }
  outcome.whole = decompressor->finish();
  if (!outcome.whole) outcome.error = decompressor->error();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::string_view kMagic[] = {"\x1f\x8b", "\x28\xb5\x2f\xfd", std::string_view("\xfd" "7zXZ\0", 6),
                                            "BZh9"};
  static const Decompressor::Format kFormats[] = {Decompressor::Format::kGzip, Decompressor::Format::kZstd,
                                                  Decompressor::Format::kXz, Decompressor::Format::kBzip2};
  const unsigned choice = data[0];
  const std::size_t format = choice % 4;
  std::string bytes(kMagic[format]);
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t in_piece = 1 + (choice >> 2) % 7;
  const Outcome whole = inflate(kFormats[format], bytes, bytes.size() + 1, 1 << 16);
  const Outcome pieces = inflate(kFormats[format], bytes, in_piece, 1 + (choice >> 5));
  // Whole, both give the same bytes. Stopped (corrupt, truncated, or a
  // bomb at the cap), both stop, where the buffers let them see the fault:
  // what one inflated begins what the other did.
  const bool capped = whole.error == "too large" || pieces.error == "too large";
  const std::size_t common = std::min(whole.bytes.size(), pieces.bytes.size());
  if (whole.bytes.compare(0, common, pieces.bytes, 0, common) != 0 ||
      (!capped && whole.whole != pieces.whole) ||
      (whole.whole && pieces.whole && whole.bytes.size() != pieces.bytes.size())) {
    std::fprintf(stderr, "inflated differently: whole %zu bytes (%s), in pieces of %zu %zu bytes (%s)\n",
                 whole.bytes.size(), whole.error.c_str(), in_piece, pieces.bytes.size(), pieces.error.c_str());
    std::abort();
  }
  return 0;
}
