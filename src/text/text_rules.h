#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wordids {

// The rules of the text, in one place for every path that reads it (the
// one-thread reader, the chunks of -T N, the ranks of wordids-mpi, the
// vocabulary files read back):
//
// - Words are maximal runs of bytes other than the separators: the six
//   whitespace bytes of the "C" locale and NUL. Every other byte, 0x80 to
//   0xFF included, is a word byte.
// - A word that begins with a decimal digit is dropped: it gets no id.
// - A line feed directly after a word (a carriage return and line feed
//   count as one), or as the input's first byte, ends an ID line; with
//   --lines, every line feed does.
// - A read error keeps every whole word before it: what comes out is the
//   conversion of the bytes up to the last separator read before the
//   failure, as if the input ended there (whole_words_end), on every path.
// - The input may be cut into pieces converted apart only where the byte
//   before the cut is a separator, and never between a carriage return and
//   a line feed, so that every word and the byte after it, which decides
//   its line end, lie in one piece.

inline constexpr std::array<bool, 256> kSeparator = [] {
  std::array<bool, 256> table{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r', '\0'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

inline bool is_separator(char c) { return kSeparator[static_cast<unsigned char>(c)]; }

// Whether a word is dropped: its first byte is a digit, 0x30 to 0x39.
inline bool is_dropped(std::string_view word) { return word.front() >= '0' && word.front() <= '9'; }

// The tokens that get an id among the first `size` bytes of `bytes`,
// which begin where the text may be cut: the words that do not begin with
// a digit. (What the per-file index of a piece of text counts.)
inline std::uint64_t kept_tokens_in(const char* bytes, std::size_t size) {
  std::uint64_t tokens = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < size; ++i) {
    const bool separator = is_separator(bytes[i]);
    if (!separator && !in_word && !is_dropped(std::string_view(bytes + i, 1))) ++tokens;
    in_word = !separator;
  }
  return tokens;
}

// Whether the bytes at `at` (`second` the one after, if `has_second`) are
// a line feed that ends an ID line when it directly follows a word.
inline bool line_feed_at(char at, char second, bool has_second) {
  return at == '\n' || (at == '\r' && has_second && second == '\n');
}

// Whether the input may be cut between the bytes `before` and `after`
// (`after_known` false at the end of what has been read).
inline bool cut_allowed(char before, char after, bool after_known) {
  if (!is_separator(before)) return false;
  if (before != '\r') return true;
  return after_known && after != '\n';
}

// The end of the whole words of `size` bytes that a read error cut short:
// just after their last separator, or 0.
inline std::size_t whole_words_end(const char* bytes, std::size_t size) {
  while (size > 0 && !is_separator(bytes[size - 1])) --size;
  return size;
}

}  // namespace wordids
