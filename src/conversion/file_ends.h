#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "text/stop_reason.h"
#include "input/input_stream.h"

namespace wordids {

// The per-file index of a run over many files: for each file, the ids
// written before its end, noted as the conversion passes it. The stream
// tells where each file ends in its bytes once it has come past it.
class FileEnds {
 public:
  FileEnds(const InputStream& stream, std::vector<std::uint64_t>& ids_before)
      : stream_(stream), ids_before_(ids_before) {}

  // The next file end not noted yet, when known: a token that begins at or
  // after it comes after the end (its ids are not the file's).
  std::uint64_t next_end() {
    if (next_end_ == kUnknown && stream_.pieces_done() > ids_before_.size()) {
      next_end_ = stream_.end_of(ids_before_.size());
    }
    return next_end_;
  }
  // Notes every file that ends at or before byte `position` of the stream
  // as ending after `ids` ids.
  void reach(std::uint64_t position, std::uint64_t ids) {
    const std::size_t ended = stream_.pieces_ended_by(position);
    while (ids_before_.size() < ended) ids_before_.push_back(ids);
    next_end_ = kUnknown;
  }
  // At the end of the conversion, after `ids` ids: every file the stream
  // ended, once all its bytes are converted; after a read error, those
  // that end before it; after any other stop, none more.
  void finish(const StopReason& stop, std::uint64_t ids) {
    if (!stop.stopped()) {
      reach(std::numeric_limits<std::uint64_t>::max(), ids);
      return;
    }
    const StopReason::State state = stop.state();
    if (state.kind == StopReason::Kind::kReadError && state.output == 0) reach(state.bytes, ids);
  }

 private:
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  const InputStream& stream_;
  std::vector<std::uint64_t>& ids_before_;
  std::uint64_t next_end_ = kUnknown;
};

}  // namespace wordids
