#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "text/stop_reason.h"
#include "text/input_reads.h"
#include "input/read_fully.h"
#include "text/text_rules.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wordids {

// Splits an input file, or a byte range of one, into whitespace-delimited
// tokens and tells whether a line feed directly follows the last token.
//
// The input is read in blocks straight into one buffer and tokens are handed
// out as views into it, so a token is never copied. A token that runs past
// the end of a block is moved to the front before the next read; the buffer
// grows only when a single token fills it, so tokens have no length limit.
// Each read is converted as soon as it returns, which keeps a pipe flowing.
// A range read in one block (block size at least the range's size) stays
// where it was read, so its tokens stay valid as long as the reader.
//
// A carriage return directly followed by a line feed reads as one line feed,
// also when the pair straddles two reads; any other carriage return is plain
// whitespace.
//
// A failed read, and a regular input that ends before its size at the start,
// end the input and are given to the run's StopReason.
class TokenReader {
 public:
  static constexpr std::size_t kDefaultBlockSize = kReadBlock;
  // Bytes after the end of every token that can be read; they belong to the
  // buffer, but only the first of them is input.
  static constexpr std::size_t kPadding = 64;
  static constexpr std::uint64_t kUnknownSize = InputSource::kUnknownSize;

  // Where a reader's bytes come from.
  using Source = InputSource;

  // Reads `source`, whose descriptor stays the caller's, at most
  // `block_size` bytes a read.
  TokenReader(const Source& source, StopReason& stop, std::size_t block_size = kDefaultBlockSize);
  // Reads `fd` from where it stands to its end.
  TokenReader(int fd, StopReason& stop, std::size_t block_size = kDefaultBlockSize)
      : TokenReader(Source{.fd = fd}, stop, block_size) {}

  // Whether the next byte is a line feed, without consuming it. Sets the end
  // of the input when there is no next byte.
  bool line_feed_ahead() {
    if (pos_ + 1 < end_) [[likely]] {
      const char c = buffer_[pos_];
      return line_feed_at(c, buffer_[pos_ + 1], true);
    }
    return line_feed_ahead_at_block_end();
  }

  // The next token, or none when the input ends before one begins. The view
  // stays valid until the next call on the reader.
  std::optional<std::string_view> next_token() {
    // Most tokens begin and end within the current window of separators.
    const std::size_t offset = pos_ - window_;
    if (offset < kWindow && !ended_) [[likely]] {
      const std::uint64_t token_bytes = ~separators_ >> offset;
      if (token_bytes != 0) [[likely]] {
        const std::size_t start = offset + static_cast<std::size_t>(__builtin_ctzll(token_bytes));
        const std::uint64_t after = separators_ >> start;
        if (after != 0) [[likely]] {
          const std::size_t stop = window_ + start + static_cast<std::size_t>(__builtin_ctzll(after));
          if (stop < end_) [[likely]] {
            pos_ = stop;
            return std::string_view(buffer_ + window_ + start, stop - window_ - start);
          }
        }
      }
    }
    return next_token_slowly();
  }

  bool at_end() const { return ended_; }

  // Hands every token to sink.token(view) and every line feed that directly
  // follows a token, or begins the input, to sink.line_end(), in input
  // order, until the input ends or either call returns false. The same as a
  // loop over line_feed_ahead() and next_token(), which it may be mixed with.
  //
  // Most tokens are found here without leaving the loop, with the reader's
  // position and window held in locals: a store the sink makes can then not
  // be taken to change them, so they stay in registers.
  // The search repeats next_token()'s and line_feed_ahead()'s on those
  // locals, which shared helpers would not keep (bench/RESULTS.md, tuning
  // choices).
  template <class Sink>
  void for_each_token(Sink& sink) {
    if (starts_input_ && pos_ == 0 && reads_.bytes_read() == 0 && line_feed_ahead() && !sink.line_end()) return;
    for (;;) {
      const char* const buffer = buffer_;
      const std::size_t window = window_;
      const std::uint64_t separators = separators_;
      // The byte after a token and the one after that must be data, for the
      // CR LF test.
      const std::size_t last_stop = ended_ || end_ < 2 ? 0 : end_ - 2;
      std::size_t pos = pos_;
      for (;;) {
        const std::size_t offset = pos - window;
        if (offset >= kWindow) break;
        const std::uint64_t token_bytes = ~separators >> offset;
        if (token_bytes == 0) break;
        const std::size_t start = offset + static_cast<std::size_t>(__builtin_ctzll(token_bytes));
        const std::uint64_t after = separators >> start;
        if (after == 0) break;
        const std::size_t stop = window + start + static_cast<std::size_t>(__builtin_ctzll(after));
        if (stop > last_stop) break;
        pos = stop;
        if (!sink.token(std::string_view(buffer + window + start, stop - window - start))) {
          pos_ = pos;
          return;
        }
        const char c = buffer[stop];
        if (line_feed_at(c, buffer[stop + 1], true) && !sink.line_end()) {
          pos_ = pos;
          return;
        }
      }
      pos_ = pos;
      // The window is used up, or a token runs past its end: the next window
      // begins here, so that it holds the whole of any token shorter than it.
      if (window != pos && pos + kWindow + 2 <= end_ && !ended_) [[likely]] {
        load_window(pos);
        continue;
      }
      // A token longer than a window, or the end of the block: one step the
      // long way.
      const std::optional<std::string_view> token = next_token();
      if (!token || !sink.token(*token)) return;
      if (line_feed_ahead() && !sink.line_end()) return;
    }
  }

  // Bytes read from the input so far.
  std::uint64_t bytes_read() const { return reads_.bytes_read(); }

  // Where the byte at `p`, in the view of a token just handed out, lies
  // in what this reader reads, counted from its first byte.
  std::uint64_t offset_of(const char* p) const {
    return reads_.bytes_read() - static_cast<std::uint64_t>(end_) + static_cast<std::uint64_t>(p - buffer_);
  }

  // Hands every token to sink.token(view) and every line feed of the input,
  // wherever it stands, to sink.line_end(), in input order, until the input
  // ends or either call returns false: the lines of the input, one for one.
  // A carriage return before a line feed is whitespace, so a CR LF pair is
  // one line end; a lone carriage return is none.
  template <class Sink>
  void for_each_token_and_line_feed(Sink& sink) {
    for (;;) {
      // The separators before the next token, a line end for each line feed.
      for (;;) {
        if (pos_ == end_) {
          std::size_t keep = pos_;
          if (!refill(keep)) {
            ended_ = true;
            return;
          }
          continue;
        }
        const char c = buffer_[pos_];
        if (!is_separator(c)) break;
        ++pos_;
        if (c == '\n' && !sink.line_end()) return;
      }
      const std::string_view token = rest_of_token();
      if (token.empty() || !sink.token(token) || ended_) return;
    }
  }

  // Has `observer` called before every read after the first, with
  // bytes_read(), once the tokens of the bytes read so far have been handed
  // out: once a block, so it may look at the clock.
  void observe_reads(std::function<void(std::uint64_t)> observer) { observer_ = std::move(observer); }

  // Has `hook` called before a read that would wait for the input to
  // deliver more (a pipe, a terminal): the moment to pass on what the bytes
  // read so far gave. When it returns false, the reader reads no more: the
  // run has stopped, and must not wait for input it will not use.
  void before_waiting(std::function<bool()> hook) { reads_.before_waiting(std::move(hook)); }

 private:
  static constexpr std::size_t kWindow = 64;

  // The first position at or after `from` whose separator bit differs from
  // `flip`'s: with flip all ones the first token byte, with flip zero the
  // first separator. The NUL padding after the data stops either search at
  // end_ or within kWindow bytes after it.
  std::size_t next_with(std::size_t from, std::uint64_t flip) {
    for (;;) {
      if (from - window_ >= kWindow) load_window(from);
      const std::uint64_t bits = (separators_ ^ flip) >> (from - window_);
      if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(bits));
      from = window_ + kWindow;
      if (from >= end_) return from;
    }
  }

  // Tokens are found a 64-byte window at a time: one bit a byte, set for
  // the separators, so that a token's ends come from two bit scans.
  void load_window(std::size_t from) {
    window_ = from;
    const char* p = buffer_ + from;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i nul = _mm_setzero_si128();
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i four = _mm_set1_epi8(4);  // tab to carriage return is 0x09 to 0x0D
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i control = _mm_sub_epi8(bytes, tab);
      const __m128i separators =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, nul)),
                       _mm_cmpeq_epi8(_mm_min_epu8(control, four), control));
      mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(separators))) << (16 * i);
    }
    separators_ = mask;
#else
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      mask |= static_cast<std::uint64_t>(is_separator(p[i])) << i;
    }
    separators_ = mask;
#endif
  }

  // Makes the next search load a window, after the buffer has changed.
  void forget_window() { window_ = kNoWindow; }
  static constexpr std::size_t kNoWindow = ~std::size_t{0} / 2;

  bool line_feed_ahead_at_block_end();
  // The token that begins at pos_, which is a token byte, read to its end;
  // empty when a read error cuts it (a token is never empty).
  std::string_view rest_of_token();
  std::optional<std::string_view> next_token_slowly();

  // Keeps the bytes from `keep` on, moved to the front of the buffer, and
  // appends one read's worth. False at the end of the input or on an error.
  bool refill(std::size_t& keep);

  Source source_;
  InputReads reads_;
  StopReason& stop_;
  bool starts_input_;
  std::size_t block_size_;
  std::unique_ptr<char[]> owned_;  // the buffer, unless the bytes are in memory already
  char* buffer_;
  std::size_t capacity_;            // bytes of data the buffer can hold, before its padding
  std::size_t pos_ = 0;             // next unread byte
  std::size_t end_ = 0;             // end of the data, followed by kPadding NUL bytes
  std::size_t window_ = kNoWindow;  // where the window of separators_ begins
  std::uint64_t separators_ = 0;
  bool input_done_ = false;
  bool read_failed_ = false;  // the last read failed: the word it cut is not handed out
  bool ended_ = false;
  std::function<void(std::uint64_t)> observer_;
};

}  // namespace wordids
