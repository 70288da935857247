#include "kept_words.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "parcels.h"

namespace wordids::mpi {

KeptWords::KeptWords(const Communicator& ranks, const CountRule& rule, std::uint64_t starting,
                     const std::vector<std::uint64_t>& totals)
    : final_(totals.size(), kPruned) {
  std::vector<bool> kept(totals.size());
  std::vector<std::uint64_t> sorted;  // the counts that pass, highest first
  for (std::size_t i = 0; i < totals.size(); ++i) {
    kept[i] = rule.passes_min_count(totals[i]);
    if (kept[i]) sorted.push_back(totals[i]);
  }
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  // The words here of count `count` or more.
  const auto at_least = [&sorted](std::uint64_t count) {
    return static_cast<std::uint64_t>(std::upper_bound(sorted.begin(), sorted.end(), count, std::greater<>()) -
                                      sorted.begin());
  };
  const std::uint64_t room = rule.room(starting);
  if (ranks.sum(sorted.size()) > room) {
    // The count of the last word kept: the highest with at least `room`
    // words of it or more.
    std::uint64_t last = 0;
    if (room > 0) {
      std::uint64_t low = 0;  // as many words as room, or more
      std::uint64_t high = 0;  // fewer
      for (const std::uint64_t most : ranks.gather_all(sorted.empty() ? 0 : sorted.front())) high = std::max(high, most);
      ++high;
      while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (ranks.sum(at_least(middle)) >= room ? low : high) = middle;
      }
      last = low;
    }
    // The words above it are kept; of its ties, as many as there is room
    // for, in rank order, then in order here.
    const std::uint64_t above = room > 0 ? ranks.sum(at_least(last + 1)) : 0;
    const std::uint64_t ties_here = room > 0 ? at_least(last) - at_least(last + 1) : 0;
    std::uint64_t tie = ranks.exclusive_sum(ties_here);
    for (std::size_t i = 0; i < totals.size(); ++i) {
      if (!kept[i]) continue;
      if (room == 0 || totals[i] < last) {
        kept[i] = false;
      } else if (totals[i] == last) {
        kept[i] = above + tie++ < room;
      }
    }
  }
  std::uint64_t kept_here = 0;
  std::uint64_t pruned_tokens = 0;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (kept[i]) {
      ++kept_here;
    } else {
      pruned_tokens += totals[i];
    }
  }
  words_ = starting + ranks.sum(kept_here);
  pruned_words_ = ranks.sum(totals.size() - kept_here);
  pruned_tokens_ = ranks.sum(pruned_tokens);

  if (!rule.order_by_count) {
    std::uint64_t id = starting + ranks.exclusive_sum(kept_here);
    for (std::size_t i = 0; i < totals.size(); ++i) {
      if (kept[i]) final_[i] = static_cast<std::uint32_t>(id++);
    }
    return;
  }
  // By count: how many words this rank keeps of each count, sent to every
  // rank as (count, words) pairs, highest count first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mine;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (kept[i]) mine.emplace_back(totals[i], 0);
  }
  std::sort(mine.begin(), mine.end(), std::greater<>());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> histogram;
  for (const auto& [count, unused] : mine) {
    if (histogram.empty() || histogram.back().first != count) histogram.emplace_back(count, 0);
    ++histogram.back().second;
  }
  mine = {};
  const std::size_t rank_count = static_cast<std::size_t>(ranks.size());
  const auto my_rank = static_cast<std::size_t>(ranks.rank());
  Communicator::Parcels sent;
  Packer out(rank_count, sent);
  for (std::size_t r = 0; r < rank_count; ++r) out.count(r, histogram.size() * 16);
  out.allocate();
  for (std::size_t r = 0; r < rank_count; ++r) {
    for (const auto& [count, words] : histogram) {
      out.put(r, count);
      out.put(r, words);
    }
  }
  Communicator::Parcels received;
  // Too large for one message only past hundreds of ranks of billions of
  // tokens each; then every rank takes the counts one rank at a time.
  const bool exchanged = ranks.exchange(out.parcels(), received);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;  // (count, words of it anywhere)
  std::unordered_map<std::uint64_t, std::uint64_t> before;  // words of a count on the ranks before
  if (exchanged) {
    std::vector<Reader> pieces = readers_of(received);
    for (std::size_t r = 0; r < rank_count; ++r) {
      while (!pieces[r].done()) {
        const auto count = pieces[r].take<std::uint64_t>();
        const auto words = pieces[r].take<std::uint64_t>();
        all.emplace_back(count, words);
        if (r < my_rank) before[count] += words;
      }
    }
  } else {
    for (std::size_t r = 0; r < rank_count; ++r) {
      const std::string piece = ranks.broadcast(
          r == my_rank ? std::string(sent.bytes.get(), histogram.size() * 16) : std::string(), static_cast<int>(r));
      Reader reader(piece);
      while (!reader.done()) {
        const auto count = reader.take<std::uint64_t>();
        const auto words = reader.take<std::uint64_t>();
        all.emplace_back(count, words);
        if (r < my_rank) before[count] += words;
      }
    }
  }
  std::sort(all.begin(), all.end(), std::greater<>());
  // The next id of each count here: the words of higher counts, then those
  // of the ranks before.
  std::unordered_map<std::uint64_t, std::uint64_t> next;
  std::uint64_t higher = starting;
  for (std::size_t i = 0; i < all.size();) {
    const std::uint64_t count = all[i].first;
    std::uint64_t words = 0;
    for (; i < all.size() && all[i].first == count; ++i) words += all[i].second;
    next[count] = higher;
    higher += words;
  }
  for (auto& [count, id] : next) {
    if (const auto found = before.find(count); found != before.end()) id += found->second;
  }
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (kept[i]) final_[i] = static_cast<std::uint32_t>(next[totals[i]]++);
  }
}

}  // namespace wordids::mpi
