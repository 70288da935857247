#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input_stream.h"

namespace wordids::mpi {

// How the ranks share the files of a list, or one compressed input: each
// rank a run of them in list order, about as many bytes each as they take
// on disk. A plain file may be cut between two ranks, where a word ends; a
// compressed one goes whole to one rank, the one whose share holds more of
// it. Each rank reads its share as one stream (InputStream), and the
// ranks' streams one after another are the stream wordids reads.
struct SharedFile {
  std::uint64_t size = 0;  // as stored
  bool whole = false;      // compressed: not cut
};

// Where a rank's share begins: at byte `byte` of file `file`.
struct ShareStart {
  std::size_t file = 0;
  std::uint64_t byte = 0;
  friend bool operator==(const ShareStart&, const ShareStart&) = default;
};

// The start of each rank's share, and after them the end of the list
// ({files, 0}): rank r reads from starts[r] up to starts[r + 1], before
// the cuts are moved to where words end. An empty list, or one whose files
// are all empty, goes to rank 0.
std::vector<ShareStart> plan_shares(const std::vector<SharedFile>& files, std::size_t ranks);

// One rank's share as pieces of files, with each cut inside a plain file
// moved on to the first place there where the text may be cut (the two
// ranks beside it find the same one), and which file each piece is.
struct RankShare {
  std::vector<InputStream::Piece> pieces;
  std::vector<std::size_t> files;
  // Why the share could not be cut: a file at a cut could not be opened or
  // read (its `file` the list's index).
  std::optional<InputStream::Failure> failure;
};

// Rank `rank`'s share of the files `names`, planned as `starts` says.
RankShare share_of(const std::vector<std::string>& names, const std::vector<SharedFile>& files,
                   const std::vector<ShareStart>& starts, std::size_t rank);

}  // namespace wordids::mpi
