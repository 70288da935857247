/*
 * Turns a format name into an IdFormat, records line ends for the offsets file, and builds and
 * parses NumPy headers. The header builder and the parser mirror each other: what header() lays
 * out, parse_header() takes apart again, though the parser also accepts version 2 and wider or
 * narrower elements. The only state kept between calls is in IdOutput, whose counters the line-end
 * step uses. Parsing reports failure by returning false, with the cause in `why`.
 */
#include "ids/id_format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "text/output_file.h"

namespace wordids {

// Names match exactly, case included. For an unknown name `format` keeps the value it had.
bool parse_id_format(std::string_view name, IdFormat& format) {
  static constexpr struct {
    std::string_view name;
    IdFormat format;
  } kFormats[] = {{"text", IdFormat::kText}, {"u16", IdFormat::kU16}, {"u32", IdFormat::kU32}, {"npy", IdFormat::kNpy}};
  for (const auto& known : kFormats) {
    if (known.name == name) {
      format = known.format;
      return true;
    }
  }
  return false;
}

// The caller must have added the line's ids to ids_written first, since that total is what gets
// stored: lines of 3 and 2 ids give the entries 3 and 5. Line ends count even without an offsets
// file.
void IdOutput::record_line_end() {
  ++line_ends;
  if (offsets == nullptr) return;
  char* p = offsets->reserve(8);
  store_u64(p, ids_written);
  offsets->commit(p + 8);
}

namespace npy {

namespace {

constexpr std::string_view kMagic("\x93NUMPY", 6);

}  // namespace

std::string header(std::string_view descr, std::uint64_t length) {
  // Magic, version 1.0, two bytes of length, then the dict, padded with
  // spaces to end in a line feed at kHeaderSize.
  constexpr std::size_t kDictRoom = kHeaderSize - 10;
  char dict[kDictRoom];
  std::memset(dict, ' ', sizeof dict);
  const int used = std::snprintf(dict, sizeof dict, "{'descr': '%.*s', 'fortran_order': False, 'shape': (%llu,), }",
                                 static_cast<int>(descr.size()), descr.data(),
                                 static_cast<unsigned long long>(length));
  // snprintf() ends its text with a NUL, which would otherwise stay amid the padding.
  if (used > 0 && static_cast<std::size_t>(used) < sizeof dict) dict[used] = ' ';
  dict[kDictRoom - 1] = '\n';
  char out[kHeaderSize];
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[6] = 1;
  out[7] = 0;
  // The length counts the dict with its padding and line feed, but not the 10 bytes before it: 128
  // - 10 = 118, so the bytes are 118 and 0.
  out[8] = static_cast<char>(kDictRoom & 0xFF);
  out[9] = static_cast<char>(kDictRoom >> 8);
  std::memcpy(out + 10, dict, kDictRoom);
  return std::string(out, kHeaderSize);
}

namespace {

// The value after `'key':` in a header's dict, up to the next comma at the
// same depth or the closing brace, without surrounding spaces.
bool value_of(std::string_view dict, std::string_view key, std::string_view& value) {
  std::string quoted(key.size() + 2, '\'');
  key.copy(quoted.data() + 1, key.size());
  std::size_t at = dict.find(quoted);
  if (at == std::string_view::npos) return false;
  at = dict.find(':', at + quoted.size());
  if (at == std::string_view::npos) return false;
  ++at;
  int depth = 0;
  std::size_t end = at;
  for (; end < dict.size(); ++end) {
    const char c = dict[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Depth keeps the comma inside a tuple from ending the value: "(12,), }" gives "(12,)", not
    // "(12".
    if (depth == 0 && (c == ',' || c == '}')) break;
  }
  value = dict.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return true;
}

}  // namespace

bool parse_header(std::string_view bytes, std::size_t& width, std::uint64_t& length, std::size_t& data_offset,
                  std::string& why) {
  // Ten bytes are needed at least, so that the version and the two-byte length can be read below.
  if (bytes.size() < kMagic.size() + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    why = "not a NumPy .npy file";
    return false;
  }
  // Through unsigned char, as a plain char of 0x80 or more may be negative and would spoil the
  // sums.
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
  const std::size_t major = byte(6);
  std::size_t dict_size;
  std::size_t dict_at;
  if (major == 1) {
    dict_size = byte(8) | (byte(9) << 8);
    dict_at = 10;
  } else if (major == 2 && bytes.size() >= 12) {
    dict_size = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
    dict_at = 12;
  } else {
    why = "a .npy version this tool cannot read";
    return false;
  }
  if (bytes.size() < dict_at + dict_size) {
    why = "a .npy header longer than the file";
    return false;
  }
  const std::string_view dict = bytes.substr(dict_at, dict_size);
  std::string_view descr, order, shape;
  if (!value_of(dict, "descr", descr) || !value_of(dict, "fortran_order", order) ||
      !value_of(dict, "shape", shape)) {
    why = "a .npy header without descr, fortran_order and shape";
    return false;
  }
  if (descr == "'<u2'") {
    width = 2;
  } else if (descr == "'<u4'") {
    width = 4;
  } else if (descr == "'<u8'") {
    width = 8;
  } else {
    why = "a .npy element type other than '<u2', '<u4' or '<u8'";
    return false;
  }
  if (order != "False") {
    why = "a .npy array in Fortran order";
    return false;
  }
  // One dimension: "(N,)".
  if (shape.size() < 4 || shape.front() != '(' || shape.substr(shape.size() - 2) != ",)") {
    why = "a .npy array of other than one dimension";
    return false;
  }
  // Drops "(" and ",)": "(12,)" has 5 characters, so 2 are taken from index 1, "12".
  const std::string_view digits = shape.substr(1, shape.size() - 3);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars() stops quietly at the first non-digit, so the end is compared too; a number beyond
  // 64 bits comes back as an error.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    why = "a .npy shape that is not a number";
    return false;
  }
  data_offset = dict_at + dict_size;
  return true;
}

}  // namespace npy

}  // namespace wordids
