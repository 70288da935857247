#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "run/file_set.h"
#include "ids/id_format.h"
#include "ids/id_text.h"
#include "text/output_file.h"
#include "ids/scratch_file.h"
#include "input/read_fully.h"
#include "text/stop_reason.h"

namespace wordids::mpi {

// Where a read or write error is, beyond the input and the starting
// vocabulary: a rank's scratch files beside the ID file.
constexpr int kScratch = FileSet::kScratch;

// What a rank keeps of its rounds between the passes, on disk, in files of
// its own beside the ID file (scratch_file_near): each token as
// its word's local id in its round (32 bits) and each line end as the
// number of tokens before it (64 bits), as the u32 ID file and the offsets
// file hold them; where each word of a round is held, with its count
// (three 32-bit numbers a word); the words, a line each; once they are
// known, the ids of the words (64 bits a word, as the places).
struct RankScratch {
  int tokens;
  int line_ends;
  int places;
  int words;
  int ids;
  explicit RankScratch(const char* near);
  ~RankScratch();
  RankScratch(const RankScratch&) = delete;
  RankScratch& operator=(const RankScratch&) = delete;
  bool opened() const { return tokens >= 0 && line_ends >= 0 && places >= 0 && words >= 0 && ids >= 0; }
};

// One round of a rank's range: its bytes in the input, and where its parts
// are in the scratch files.
struct Round {
  std::uint64_t first_slice = 0;  // in the run's numbering
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t tokens_begin = 0;  // in tokens
  std::uint64_t tokens_end = 0;
  std::uint64_t line_ends_begin = 0;  // in line ends
  std::uint64_t line_ends_end = 0;
  std::uint64_t places_begin = 0;  // in words
  std::uint32_t words = 0;
  std::uint64_t words_begin = 0;
  std::uint64_t words_end = 0;
};

// What a local word's tokens become in the ID file: its WordId, or nothing.
constexpr std::uint64_t kDropped = ~std::uint64_t{0} - 1;

// Places among a rank's tokens where the ids written so far are noted:
// the ends of its files, for the per-file index. `tokens`: the tokens
// before each place, in order; `ids` gets out.ids_written at each, once the
// writing comes to it.
struct IdsAtTokens {
  std::vector<std::uint64_t> tokens;
  std::vector<std::uint64_t> ids;
  // The next place not reached, or none.
  std::uint64_t next() const { return ids.size() < tokens.size() ? tokens[ids.size()] : ~std::uint64_t{0}; }
  // Notes `ids_written` at every place up to `token`.
  void reach(std::uint64_t token, std::uint64_t ids_written) {
    while (ids.size() < tokens.size() && tokens[ids.size()] <= token) ids.push_back(ids_written);
  }
};

// Writes the ids of round `round` into `out`, in its format, with its line
// ends: each token's id is that of its local id in `ids`, and `entries`
// holds the same as ID text. Stops at the first token whose id is
// `refuse_from` or more, and returns true then. A read error on the scratch
// files goes to `stop`. The places in `marks` up to the last token written,
// and up to a refused one, are reached.
bool rewrite_round(const RankScratch& scratch, const Round& round, const std::vector<std::uint64_t>& ids,
                   const std::vector<id_text::Entry>& entries, std::uint64_t refuse_from, IdOutput& out,
                   StopReason& stop, IdsAtTokens& marks);

}  // namespace wordids::mpi
