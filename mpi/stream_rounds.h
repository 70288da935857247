#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "conversion/chunk.h"
#include "conversion/chunk_source.h"
#include "text/stop_reason.h"
#include "input/input_stream.h"

namespace wordids::mpi {

// A rank's share of a list of files (or one compressed input), read as one
// stream and handed out a round at a time: the bytes from where the round
// before ended up to a place where the text may be cut, as many as asked
// or more (a word is never cut). The rounds hold the stream's bytes up to
// `limit`, as if it ended there, or, after a failure, its whole words
// before it.
class StreamRounds {
 public:
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

  StreamRounds(std::vector<InputStream::Piece> pieces, bool line_feeds, bool decompress,
               std::size_t chunk_size, std::uint64_t limit = kNoLimit, const JsonRecords::Rules* records = nullptr);

  // The next round, of at least `want` bytes unless the stream ends first;
  // false at its end. A failure of the stream goes to `stop` (a read
  // error of the input at its place in the stream); the round then holds
  // the whole words before it.
  bool next(std::size_t want, StopReason& stop);

  // The round's bytes, followed by the padding a TokenReader needs.
  const char* data() const { return round_.get(); }
  std::size_t size() const { return size_; }
  // Where the round begins in the stream.
  std::uint64_t begin() const { return begin_; }
  // Whether the stream has no more rounds.
  bool ended() const { return ended_; }

  // The pieces that end in the rounds handed out, each once: the piece and
  // where it ends in the stream, at or before the end of the last round.
  void take_piece_ends(std::vector<std::pair<std::size_t, std::uint64_t>>& ends);

  const InputStream& stream() const { return stream_; }

 private:
  void append(const char* bytes, std::size_t size);

  InputStream stream_;
  ChunkSource source_;
  Chunk chunk_;
  std::uint64_t limit_;
  std::unique_ptr<char[]> round_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::uint64_t begin_ = 0;
  bool ended_ = false;
  std::size_t ends_taken_ = 0;
};

}  // namespace wordids::mpi
