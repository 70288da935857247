#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "conversion/chunk.h"
#include "conversion/chunk_source.h"
#include "conversion/file_ends.h"
#include "conversion/conversion.h"
#include "ids/id_format.h"
#include "conversion/known_word_cache.h"
#include "text/stop_reason.h"
#include "text/token_reader.h"
#include "conversion/unknown_words.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_counts.h"

namespace wordids {

class OutputFile;
class Progress;

// The chunked path: converts the input on several threads into exactly the
// bytes the one-thread path writes.
//
// The input is cut into chunks (ChunkSource) that flow through three
// stages, a pipeline of a parallel stage and serial in-order ones:
//   read and convert (parallel; the reads in order for a pipe) -> merge the
//   words left unknown into the Vocabulary (serial, in input order) ->
//   write, filling the gaps those words left (serial, in input order).
// Converting a chunk writes the ID text of every token whose word the run
// merged before, found in the KnownWordCache. The merge then costs the
// chunk's other distinct words, not its tokens, and appends the words new
// to the run in their order of first appearance in the chunk, which is
// their order in the whole input: so the ids are those of one thread. Its
// lookups, which change nothing, are split between the threads; only the
// adding of new words is serial. The
// order is kept by the stages, which take chunks by their index; a lock
// guards only the hand-over of a chunk from stage to stage.
//
// At most `chunks_in_flight` chunks exist at once, each reused for a later
// one: that bounds the memory beyond the vocabulary.
class ParallelConversion {
 public:
  // With `counts`, every kept token's word is counted there; `unknown`
  // says what a word the vocabulary will not take becomes.
  ParallelConversion(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
                     WordCounts* counts, StopReason& stop, const ConversionSettings& settings,
                     const UnknownWords& unknown);
  ParallelConversion(const ParallelConversion&) = delete;
  ParallelConversion& operator=(const ParallelConversion&) = delete;

  // Converts the whole input, or up to the first reason to stop, on the
  // calling thread and threads - 1 more; then writes nothing further.
  void run();

 private:
  enum class Stage : std::uint8_t {
    kFree,
    kConverting,
    kConverted,
    kLookingUp,  // its unknown words' lookups, in parts
    kLookedUp,
    kMerging,
    kMerged,
    kWriting,
  };
  struct Slot {
    std::unique_ptr<Chunk> chunk;
    Stage stage = Stage::kFree;
    // While kLookingUp: the parts of the lookups, those taken by a thread,
    // and those done.
    std::size_t parts = 0;
    std::size_t parts_taken = 0;
    std::size_t parts_done = 0;
  };
  // The fewest unknown words a part of the lookups takes, so that a part
  // is worth the hand-over.
  static constexpr std::size_t kLookUpPart = 512;

  // A worker's loop: takes the most advanced task there is, until the input
  // is all written or the run stops. `counts`: the worker's own.
  void work(WordCounts* counts);
  Slot& slot_of(std::uint64_t index) { return slots_[index % slots_.size()]; }
  bool finished() const;

  // The stages; each runs without the lock, on a chunk that is its alone.
  // False from read_next() when the input has ended.
  bool read(Chunk& chunk);
  void merge(Chunk& chunk);
  // `stops`: the run stops in this chunk.
  void write(Chunk& chunk, bool stops);

  ChunkSource source_;
  IdOutput& ids_;
  Chunk::Format format_;
  Vocabulary& vocabulary_;
  WordCounts* counts_;
  KnownWordCache known_;
  StopReason& stop_;
  const ConversionSettings& settings_;
  UnknownWords unknown_;
  std::uint64_t input_begin_;
  bool mark_waits_;
  std::optional<FileEnds> file_ends_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::uint64_t next_read_ = 0;   // the next chunk to read
  std::uint64_t next_merge_ = 0;  // the next chunk to merge, and to write
  std::uint64_t next_write_ = 0;
  std::uint64_t tokens_written_ = 0;  // for the progress line
  std::uint64_t unknown_tokens_ = 0;
  std::uint64_t bytes_written_ = 0;
  static constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};
  std::uint64_t chunk_total_ = kNoChunk;  // known once the input has ended
  bool reading_ = false;                  // a thread reads in order (not positioned)
  bool merging_ = false;
  bool writing_ = false;
  // The chunk at which the run stops, where one thread would: its read
  // failed (nothing of it is written) or its merge found the vocabulary
  // full (it is written up to the refused word). The chunks before it are
  // written first.
  std::uint64_t last_chunk_ = kNoChunk;
  StopReason::State last_chunk_stop_;
};

}  // namespace wordids
