#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vocabulary/vocabulary.h"

namespace wordids {

// The text of the ID file, in one place for every path that writes it: a
// space and the WordId in decimal for every kept token (no sign, no leading
// zeros), and a line feed for a line end. Nothing else is ever written.
namespace id_text {

// The most bytes one id takes: a space and ten digits.
inline constexpr std::size_t kMaxIdSize = 11;
// The most bytes one id and a line end after it take.
inline constexpr std::size_t kMaxEntrySize = kMaxIdSize + 1;
inline constexpr char kLineEnd = '\n';

// Writes a space and `id` at `at`; returns the end.
inline char* format_id(char* at, WordId id) {
  *at++ = ' ';
  return std::to_chars(at, at + 10, id).ptr;
}

// The number of bytes format_id() writes for `id`.
inline std::size_t id_size(WordId id) {
  std::size_t digits = 1;
  for (auto v = static_cast<std::uint32_t>(id); v >= 10; v /= 10) ++digits;
  return 1 + digits;
}

// Writes a line end at `at` and steps past it only when `keep` is 1: the
// byte costs a store either way and saves a branch per entry. There must be
// room for it.
inline char* line_end_if(char* at, std::uint8_t keep) {
  *at = kLineEnd;
  return at + keep;
}

// The text of an id of at most seven digits packed into eight bytes, NUL
// padded, to be copied as one: 0 never is one. What the ID text cache
// keeps.
using Packed = std::uint64_t;
inline constexpr WordId kMaxPackedId = 9'999'999;

inline Packed pack(std::string_view text) {
  Packed packed = 0;
  std::memcpy(&packed, text.data(), text.size());
  return packed;
}

inline std::size_t packed_size(Packed packed) {
  return 8 - static_cast<std::size_t>(__builtin_clzll(packed)) / 8;
}

// Copies a packed text to `at`, which must have room for eight bytes;
// returns the end of the text.
inline char* put_packed(char* at, Packed packed) {
  std::memcpy(at, &packed, sizeof packed);
  return at + packed_size(packed);
}

// The text of one id ready to be copied as 16 bytes, of which the first
// `size` count: what a chunk keeps for each of its words once their ids are
// known.
struct Entry {
  char bytes[15];
  std::uint8_t size;
};
static_assert(sizeof(Entry) == 16);

inline Entry entry_of(WordId id) {
  Entry entry{};
  entry.size = static_cast<std::uint8_t>(format_id(entry.bytes, id) - entry.bytes);
  return entry;
}

// Copies an entry to `at`, which must have room for 16 bytes; returns the
// end of its text.
inline char* put_entry(char* at, const Entry& entry) {
  std::memcpy(at, &entry, sizeof entry);
  return at + entry.size;
}

}  // namespace id_text
}  // namespace wordids
