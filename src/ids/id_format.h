#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ids/id_text.h"
#include "vocabulary/vocabulary.h"

namespace wordids {

class OutputFile;

// How the ID file holds the ids: as text (a space and the id in decimal,
// a line feed for a line end: id_text.h), or as fixed-width little-endian
// integers that training code maps straight from disk, with the line ends,
// if wanted, in an offsets file beside it.
enum class IdFormat : std::uint8_t {
  kText,
  kU16,  // two bytes an id; an id above 65535 stops the run
  kU32,  // four bytes an id
  kNpy,  // four bytes an id after a NumPy header (.npy version 1.0, '<u4')
};

// The format a --ids-format value names; false for none.
bool parse_id_format(std::string_view name, IdFormat& format);

// Bytes an id takes in the ID file; 0 for text.
inline std::size_t id_width(IdFormat format) {
  switch (format) {
    case IdFormat::kText:
      return 0;
    case IdFormat::kU16:
      return 2;
    case IdFormat::kU32:
    case IdFormat::kNpy:
      return 4;
  }
  return 0;
}

// The distinct words a format can number: ids 0 to 65535 for u16.
inline std::size_t max_words_of(IdFormat format, std::size_t max_words) {
  constexpr std::size_t kU16Words = std::size_t{1} << 16;
  return format == IdFormat::kU16 && max_words > kU16Words ? kU16Words : max_words;
}

// Stores `id` little-endian in `width` bytes at `at`.
inline void store_id(char* at, std::uint32_t id, std::size_t width) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
  std::memcpy(at, bytes, width);
}
// Writes `id` at `p` as the ID file holds it, and returns the end: as ID
// text (a space and its digits, id_text::kMaxIdSize bytes at most) when
// `width` is 0, else little-endian in `width` bytes. Every writer of single
// ids goes through here; the hot loops put ID text from caches of it.
inline char* put_id(char* p, WordId id, std::size_t width) {
  if (width == 0) return id_text::format_id(p, id);
  store_id(p, static_cast<std::uint32_t>(id), width);
  return p + width;
}

inline std::uint32_t load_id(const char* at, std::size_t width) {
  unsigned char bytes[4] = {};
  std::memcpy(bytes, at, width);
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}
inline void store_u64(char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(value >> (8 * i));
}
inline std::uint64_t load_u64(const char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}

// The NumPy .npy format, version 1.0: the magic string, the version, the
// header's length (two bytes, little-endian) and a Python dict literal
// padded with spaces and ended by a line feed, so that the data begins
// 64-byte aligned. The header is always kNpyHeaderSize bytes: the shape is
// known only at the end, when the header is written again in place.
namespace npy {

inline constexpr std::size_t kHeaderSize = 128;

// The header of a one-dimensional array of `length` values of type `descr`
// ("<u4", "<u8").
std::string header(std::string_view descr, std::uint64_t length);

// What a header says: the element type and the length. False when `bytes`
// (at least kHeaderSize of them, or the whole file if shorter) is no
// header this tool can read: version 1.0 or 2.0, little-endian unsigned
// integers of 2, 4 or 8 bytes, C order, one dimension. `why` gets the
// reason, `data_offset` where the values begin.
bool parse_header(std::string_view bytes, std::size_t& width, std::uint64_t& length, std::size_t& data_offset,
                  std::string& why);

}  // namespace npy

// The ID file and the offsets file of a run as the conversion writes them:
// the ids in `format`, and for every ID line end the number of ids written
// before it, 8 bytes little-endian, in `offsets` when one is wanted.
struct IdOutput {
  OutputFile& ids;
  IdFormat format = IdFormat::kText;
  OutputFile* offsets = nullptr;
  // Ids written so far, for the offsets; kept with an offsets file, or
  // with count_ids (for the per-file index), as line_ends are.
  std::uint64_t ids_written = 0;
  bool count_ids = false;
  // Line ends written so far, for the offsets file's header.
  std::uint64_t line_ends = 0;

  std::size_t width() const { return id_width(format); }
  bool binary() const { return format != IdFormat::kText; }

  // Notes an ID line end after ids_written ids: an entry in the offsets
  // file. The line feed of the text format is the caller's to write.
  void record_line_end();
};

}  // namespace wordids
