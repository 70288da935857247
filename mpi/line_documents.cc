#include "line_documents.h"

#include <cerrno>

#include "ids/scratch_file.h"
#include "parcels.h"

namespace wordids::mpi {

bool LineDocuments::count_round(const RankScratch& scratch, const Round& round, const std::vector<std::uint64_t>& ids,
                                std::uint64_t shared, std::vector<std::pair<std::uint64_t, std::uint64_t>>& documents,
                                StopReason& stop) {
  ScratchReader<std::uint32_t> tokens(scratch.tokens, round.tokens_begin, round.tokens_end);
  ScratchReader<std::uint64_t> line_ends(scratch.line_ends, round.line_ends_begin, round.line_ends_end);
  // A slot a word, and one more for the shared id.
  const std::size_t words = ids.size();
  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  last_line_.assign(words + 1, kNever);
  lines_.assign(words + 1, 0);
  line_ids_.clear();
  // Line 0 is the one open before the round, line_ids_ the ids counted in
  // the line open now when that is a later one.
  std::uint64_t line = 0;
  std::uint64_t next_line_end = kNever;
  const auto failed = [&stop] {
    stop.set(StopReason::Kind::kReadError, errno, kScratch);
    return false;
  };
  const auto take_line_end = [&] {
    next_line_end = kNever;
    return line_ends.done() || line_ends.next(next_line_end);
  };
  const auto end_line = [&] {
    if (line == 0) {
      line_ended_ = true;
      open_.clear();
    }
    ++line;
    line_ids_.clear();
    return take_line_end();
  };
  if (!take_line_end()) return failed();
  for (std::uint64_t t = round.tokens_begin; t < round.tokens_end; ++t) {
    while (next_line_end <= t) {
      if (!end_line()) return failed();
    }
    std::uint32_t local = 0;
    if (!tokens.next(local)) return failed();
    const std::uint64_t id = ids[local];
    if (id == kDropped) continue;
    const std::size_t slot = id == shared ? words : local;
    if (last_line_[slot] == line) continue;
    last_line_[slot] = line;
    if (line == 0) {
      // Counted in an earlier round already?
      if (!open_.insert(id).second) continue;
      if (!line_ended_) first_line_.push_back(id);
    } else {
      line_ids_.push_back(id);
    }
    ++lines_[slot];
  }
  while (next_line_end != kNever) {
    if (!end_line()) return failed();
  }
  if (line > 0) open_.insert(line_ids_.begin(), line_ids_.end());
  for (std::size_t slot = 0; slot <= words; ++slot) {
    if (lines_[slot] > 0) documents.emplace_back(slot == words ? shared : ids[slot], lines_[slot]);
  }
  return true;
}

bool LineDocuments::across_ranks(const Communicator& ranks,
                                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& documents) {
  // The line open at the end of a rank's range runs on through the ranks
  // after it, up to the first in whose range a line ends: each of these
  // gets the open line's ids.
  const std::vector<std::uint64_t> ended = ranks.gather_all(line_ended_ ? 1 : 0);
  const auto my_rank = static_cast<std::size_t>(ranks.rank());
  Communicator::Parcels out_parcels;
  Packer out(ended.size(), out_parcels);
  std::size_t last = my_rank;  // the last rank the open line reaches
  while (last + 1 < ended.size() && (last == my_rank || ended[last] == 0)) ++last;
  for (std::size_t r = my_rank + 1; r <= last && r < ended.size(); ++r) out.count(r, open_.size() * 8);
  out.allocate();
  for (std::size_t r = my_rank + 1; r <= last && r < ended.size(); ++r) {
    for (const std::uint64_t id : open_) out.put(r, id);
  }
  Communicator::Parcels in;
  if (!ranks.exchange(out.parcels(), in)) return false;
  std::unordered_set<std::uint64_t> before;
  for (Reader piece : readers_of(in)) {
    while (!piece.done()) before.insert(piece.take<std::uint64_t>());
  }
  for (const std::uint64_t id : first_line_) {
    if (before.count(id) != 0) documents.emplace_back(id, ~std::uint64_t{0});
  }
  return true;
}

}  // namespace wordids::mpi
