#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "communicator.h"
#include "text/stop_reason.h"
#include "rank_scratch.h"

namespace wordids::mpi {

// The ID lines (documents, with --lines) each id occurs in, counted by a
// rank round by round from its scratch files. A line may run on from one
// round into the next, and from one rank's range into the next rank's: an
// id counts once in it wherever it occurs. A rank keeps the ids of the
// line open at the end of its last round, and those of its first line
// until the line ends; these are a line's distinct ids, few unless a
// line is a large part of the input.
class LineDocuments {
 public:
  // Adds to `documents` an (id, lines) pair for each id of round `round`
  // that occurs in it: `ids` holds the final id of each of its words
  // (kDropped: none), `shared` the one id that several words may have (a
  // replacement), or ~0. False after a read error, set in `stop`.
  bool count_round(const RankScratch& scratch, const Round& round, const std::vector<std::uint64_t>& ids,
                   std::uint64_t shared, std::vector<std::pair<std::uint64_t, std::uint64_t>>& documents,
                   StopReason& stop);

  // After the last round (collective): for a line that runs on from the
  // ranks before into this one, an (id, -1) pair in `documents` for each
  // id of it that they counted too.
  bool across_ranks(const Communicator& ranks, std::vector<std::pair<std::uint64_t, std::uint64_t>>& documents);

 private:
  // The ids counted in the line open at the end of the last round.
  std::unordered_set<std::uint64_t> open_;
  // The ids of this rank's first line, until it ends.
  std::vector<std::uint64_t> first_line_;
  bool line_ended_ = false;
  // Of each word of a round: the last line it was counted in, and the lines.
  std::vector<std::uint64_t> last_line_;
  std::vector<std::uint64_t> lines_;
  std::vector<std::uint64_t> line_ids_;
};

}  // namespace wordids::mpi
