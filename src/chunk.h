#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "chunk_vocabulary.h"
#include "id_text.h"
#include "stop_reason.h"
#include "vocabulary.h"
#include "word_hash.h"

namespace wordids {

// One piece of the input on its way through the chunked conversion, and
// everything made from it: its bytes; its words in a ChunkVocabulary, with
// the sequence of their local ids and the line ends; the WordIds of those
// words once merged into the run's Vocabulary; and the ID text.
//
// A chunk begins where the byte before it is a separator, never between a
// carriage return and a line feed (ChunkSource), so that every token and
// the byte after it, which decides its line end, lie in one chunk. Only the
// first chunk of the input can begin with a line feed that is a line end.
//
// Its steps, in order: fill the bytes (data(), set_size()), convert(),
// merge() in input order with the chunks before it, format(), then write
// text() in input order. Only merge() and the writing are serial; a chunk
// is reused for a later one after reset().
class Chunk {
 public:
  explicit Chunk(const WordHash& hash) : words_(hash) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  void reset(std::uint64_t index);

  std::uint64_t index() const { return index_; }

  // Room for `size` bytes of input, followed by the padding the token
  // reader needs; the first `keep` bytes already there are kept.
  char* reserve(std::size_t size, std::size_t keep = 0);
  // The chunk holds `size` bytes, which begin at `offset` in the input.
  void set_bytes(std::uint64_t offset, std::size_t size);
  std::uint64_t offset() const { return offset_; }
  std::size_t size() const { return size_; }
  // Where the chunk's bytes end in the input.
  std::uint64_t end() const { return offset_ + size_; }

  // Set for the first chunk of the input: a line feed as its first byte is
  // a line end.
  bool starts_input = false;
  // Set by a reader that will wait for more input after this chunk: the ID
  // file is flushed once it is written, so that nothing waits with it.
  bool flush_after = false;
  // What went wrong reading this chunk (a read error, an input that shrank):
  // it stops the run only once the merge reaches this chunk, so that the
  // run stops where one thread would.
  StopReason read_stop;

  // Splits the bytes into tokens and takes each kept token's local id.
  void convert();

  // Gives every word of the chunk its WordId in `vocabulary`, appending the
  // new ones in order of first appearance. False when a new word finds the
  // vocabulary full: format() then stops before the first token of that word.
  bool merge(Vocabulary& vocabulary);
  // The number of distinct words in the vocabulary once this chunk was merged.
  std::size_t merged_size() const { return merged_size_; }

  // Drops the tokens of a chunk that is not to be written.
  void discard() {
    entries_.clear();
    refused_ = 0;
  }

  // Makes the ID text of the chunk.
  void format();
  std::string_view text() const { return {text_.get(), text_size_}; }

  // The tokens kept in the chunk, and the distinct words among them.
  std::size_t token_count() const { return token_count_; }
  std::size_t word_count() const { return words_.size(); }

 private:
  // An entry of the sequence: (local id + 1) << 1, or 0 for a line end
  // with no kept word before it in the chunk, and bit 0 set when a line
  // end follows.
  static constexpr std::uint32_t kLineEndBit = 1;
  static constexpr std::uint32_t kNoneRefused = ~std::uint32_t{0};

  std::uint64_t index_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t size_ = 0;

  ChunkVocabulary words_;
  std::vector<std::uint32_t> entries_;
  std::size_t token_count_ = 0;
  std::vector<WordId> global_;
  std::uint32_t refused_ = kNoneRefused;  // the local id that found no WordId
  std::size_t merged_size_ = 0;

  std::vector<id_text::Entry> id_texts_;
  std::unique_ptr<char[]> text_;
  std::size_t text_capacity_ = 0;
  std::size_t text_size_ = 0;
};

}  // namespace wordids
