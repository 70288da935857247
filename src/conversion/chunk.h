#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "conversion/uncached_words.h"
#include "ids/id_format.h"
#include "ids/id_text.h"
#include "conversion/known_word_cache.h"
#include "text/stop_reason.h"
#include "conversion/unknown_words.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_counts.h"
#include "vocabulary/word_hash.h"

namespace wordids {

class OutputFile;

// One piece of the input on its way through the chunked conversion, and
// everything made from it: its bytes; its ID text, written as the chunk is
// read (UncachedWords) for the words whose WordIds are known already,
// with a gap left for each token of the others, the words its cache lacked (uncached); and
// those words' WordIds once merged into the run's Vocabulary.
//
// A chunk begins where the byte before it is a separator, never between a
// carriage return and a line feed (ChunkSource), so that every token and
// the byte after it, which decides its line end, lie in one chunk. Only the
// first chunk of the input can begin with a line feed that is a line end.
//
// Its steps, in order: fill the bytes (reserve(), set_bytes()), convert(),
// merge() in input order with the chunks before it, then write_to() in
// input order, which fills the gaps. Only merge() and the writing are
// serial; a chunk is reused for a later one after reset().
class Chunk {
 public:
  Chunk() = default;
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
  const char* data() const { return bytes_.get(); }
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

  // What convert() writes: the ids as text (`width` 0) or as integers of
  // `width` bytes; with `lines`, every line feed is a line end; with
  // `note_line_ends`, the line ends are kept for the offsets file.
  struct Format {
    bool lines = false;
    std::size_t width = 0;
    bool note_line_ends = false;
  };

  // Splits the bytes into tokens and writes the ID text of those whose
  // WordIds `known` holds; the others go to `uncached`, the converting
  // thread's. With `counts`, the tokens of the known words are counted
  // there.
  void convert(const KnownWordCache& known, UncachedWords& uncached, const Format& format,
               WordCounts* counts = nullptr);

  // The WordIds of the uncached words `begin` to `end` that the vocabulary
  // holds, which threads may find side by side for parts of a chunk while
  // nobody adds words; then, in input order, add_new_words() gives every
  // other word of the chunk its WordId, appending the new ones in order of
  // first appearance and telling `known`. A word the vocabulary will not
  // take goes to `refusal`; when that stops the run, add_new_words()
  // returns false with the reason in `why` (offsets counted from
  // `input_begin`), and write_to() stops before the word's first token.
  void look_up(const Vocabulary& vocabulary, std::size_t begin, std::size_t end);
  bool add_new_words(Vocabulary& vocabulary, KnownWordCache& known, const UnknownWords& refusal,
                     StopReason::State& why, std::uint64_t input_begin);
  // The number of distinct words in the vocabulary once this chunk was merged.
  std::size_t merged_size() const { return merged_size_; }

  // Writes the ids of the chunk, its gaps filled with the merged WordIds,
  // in out's format, and notes its line ends; with `counts`, the tokens
  // of the gaps are counted there. Returns the tokens of refused words.
  std::uint64_t write_to(IdOutput& out, WordCounts* counts = nullptr) const;

  // The words of the chunk left to the merge.
  std::size_t uncached_count() const { return uncached_.size(); }
  // The tokens kept in the chunk.
  std::uint64_t token_count() const { return token_count_; }

 private:
  // Takes the tokens from the token reader.
  template <std::size_t kWidth>
  struct Sink;
  template <std::size_t kWidth>
  void convert_as(const KnownWordCache& known, UncachedWords& uncached, const Format& format,
                  WordCounts* counts);
  // A token whose WordId was not known when its text was written.
  struct Gap {
    std::size_t at;       // where its text goes, in the text written so far
    std::uint32_t word;   // the number of its uncached word
    std::uint32_t token;  // the number of its token among the chunk's kept ones
  };
  static constexpr std::uint32_t kNoneRefused = ~std::uint32_t{0};

  // Room for `size` bytes of ID text, the first `keep` already there kept.
  char* reserve_text(std::size_t size, std::size_t keep = 0);

  std::uint64_t index_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t size_ = 0;

  std::uint64_t token_count_ = 0;
  std::vector<UncachedWords::Word> uncached_;
  std::vector<Gap> gaps_;
  std::vector<WordId> merged_;            // the WordIds of the uncached words
  std::vector<std::uint8_t> refused_by_;  // 1 for those the vocabulary would not take
  std::vector<std::uint32_t> fresh_;      // those the vocabulary lacked
  std::uint32_t refused_ = kNoneRefused;  // the uncached word that found no WordId
  std::size_t merged_size_ = 0;

  // For each line end, when noted: the kept tokens before it.
  std::vector<std::uint32_t> line_ends_;

  // The ID text, written by convert(), with gaps.
  std::unique_ptr<char[]> text_;
  std::size_t text_capacity_ = 0;
  std::size_t text_size_ = 0;
};

}  // namespace wordids
