#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace wordids {

// The bytes that separate tokens: the six whitespace bytes of the "C" locale
// and NUL. Every other byte, 0x80 to 0xFF included, is a token byte.
inline constexpr std::array<bool, 256> kSeparator = [] {
  std::array<bool, 256> table{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r', '\0'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

inline bool is_separator(char c) { return kSeparator[static_cast<unsigned char>(c)]; }

// Splits an input file into whitespace-delimited tokens and tells whether a
// line feed directly follows the last token.
//
// The input is read in blocks straight into one buffer and tokens are handed
// out as views into it, so a token is never copied. A token that runs past
// the end of a block is moved to the front before the next read; the buffer
// grows only when a single token fills it, so tokens have no length limit.
// Each read is converted as soon as it returns, which keeps a pipe flowing.
//
// A carriage return directly followed by a line feed reads as one line feed,
// also when the pair straddles two reads; any other carriage return is plain
// whitespace.
class TokenReader {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;

  // Reads `fd`, which stays the caller's, at most `block_size` bytes a read.
  explicit TokenReader(int fd, std::size_t block_size = kDefaultBlockSize);

  // Whether the next byte is a line feed, without consuming it. Sets the end
  // of the input when there is no next byte.
  bool line_feed_ahead();

  // The next token, or none when the input ends before one begins. The view
  // stays valid until the next call on the reader.
  std::optional<std::string_view> next_token();

  bool at_end() const { return ended_; }

  // The errno of a failed read, which ended the input early; 0 otherwise.
  int read_error() const { return read_error_; }

 private:
  // Keeps the bytes from `keep` on, moved to the front of the buffer, and
  // appends one read's worth. False at the end of the input or on an error.
  bool refill(std::size_t& keep);

  int fd_;
  std::size_t block_size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;  // bytes of data the buffer can hold
  std::size_t pos_ = 0;   // next unread byte
  std::size_t end_ = 0;   // end of the data; buffer_[end_] is a separator
  bool input_done_ = false;
  bool ended_ = false;
  int read_error_ = 0;
};

}  // namespace wordids
