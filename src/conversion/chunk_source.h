#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "text/text_rules.h"
#include "text/token_reader.h"

namespace wordids {

class Chunk;

// Cuts the input into chunks of about `chunk_size` bytes where cut_allowed()
// (text_rules.h) says, and fills Chunks with their bytes.
//
// A regular input of known size, or bytes in memory, is cut at fixed places, each chunk then
// moved on to the first allowed cut, so that any thread can read any chunk
// on its own (pread), in any order: `positioned()`. Chunk k then covers the
// bytes from the first cut at or after k * chunk_size to the first cut at or
// after (k + 1) * chunk_size; a token longer than a chunk leaves the chunks
// that lie inside it empty. The bytes read are those the input had when the
// run began.
//
// Any other input (a pipe, a terminal, a file whose size the system does
// not tell) is read by one thread at a time, in order: read_next() hands
// out what each read brought, up to its last allowed cut, so that a pipe's
// input is converted as it arrives.
class ChunkSource {
 public:
  ChunkSource(const TokenReader::Source& input, std::size_t chunk_size);

  bool positioned() const { return positioned_; }

  // Positioned: the number of chunks.
  std::uint64_t chunk_count() const { return chunk_count_; }

  // Positioned: where chunk `index` begins and ends in the input; empty
  // for an index past the last chunk. A failed read goes to `stop`.
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
  };
  Range range_of(std::uint64_t index, StopReason& stop) const;
  // Positioned: where chunk `index` begins, also when a token that began
  // before it covers it whole: the first allowed cut at or after its
  // nominal start, the end of the input for an index past the last chunk.
  // So chunks `first` to `last` - 1 together cover exactly the bytes from
  // cut_before(first) to cut_before(last), whatever tokens lie across them.
  std::uint64_t cut_before(std::uint64_t index, StopReason& stop) const;
  // Positioned: fills `chunk` with the bytes of chunk `index`. Safe to call
  // from several threads at once.
  void read_chunk(std::uint64_t index, Chunk& chunk) const;

  // Not positioned: fills `chunk` with the next chunk; false at the end of
  // the input, or once `stop` has a reason while it waits for input. With
  // `mark_waits`, a read that would wait first hands out an empty chunk
  // marked flush_after, once since the last one. One thread at a time, in
  // order.
  bool read_next(Chunk& chunk, bool mark_waits, const StopReason* stop = nullptr);
  // Reading a list in order: a chunk ends where a file does.
  void cut_at_file_ends() { cut_at_file_ends_ = true; }

 private:
  // The first allowed cut at or after `at` and before `limit`, or at the
  // end of the input; `none` if there is none. Reads what it needs.
  std::uint64_t first_cut(std::uint64_t at, std::uint64_t limit, StopReason& stop) const;

  // Reads `size` bytes at `at` in the input, from its descriptor or its
  // bytes in memory: what it gave, fewer at the end of the file or after
  // an error (`error` set).
  std::size_t read_at(char* to, std::size_t size, std::uint64_t at, int& error) const;

  // Whether a read now would wait, after waiting up to `milliseconds`.
  bool waits(int milliseconds) const;
  // Whether one of the stream's files ends at `position`.
  bool ends_a_file(std::uint64_t position) const;

  // Keeps data[from, size) to begin the next chunk.
  void keep(const char* data, std::size_t from, std::size_t size);

  TokenReader::Source input_;
  std::size_t chunk_size_;
  bool positioned_;
  std::uint64_t begin_ = 0;  // where the input begins, and ends
  std::uint64_t end_ = 0;
  std::uint64_t chunk_count_ = 0;
  bool cut_at_file_ends_ = false;

  // Reading in order: the bytes after the last cut, to begin the next chunk.
  std::unique_ptr<char[]> carry_;
  std::size_t carry_size_ = 0;
  std::size_t carry_capacity_ = 0;
  std::uint64_t position_ = 0;  // where the carried bytes begin in the input
  bool ended_ = false;
  bool marked_ = false;  // a wait is marked since the last chunk with bytes
  std::uint64_t handed_out_ = 0;
};

}  // namespace wordids
