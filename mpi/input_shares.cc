#include "input_shares.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "conversion/chunk_source.h"
#include "text/stop_reason.h"

namespace wordids::mpi {

std::vector<ShareStart> plan_shares(const std::vector<SharedFile>& files, std::size_t ranks) {
  std::vector<ShareStart> starts(ranks + 1, ShareStart{files.size(), 0});
  starts[0] = {0, 0};
  std::uint64_t total = 0;
  for (const SharedFile& file : files) total += file.size;
  if (total == 0) return starts;
  std::size_t f = 0;
  std::uint64_t at = 0;  // where file f begins among the bytes of all
  for (std::size_t r = 1; r < ranks; ++r) {
    const std::uint64_t target = total / ranks * r + total % ranks * r / ranks;
    // The file that holds byte `target`; empty files before it stay with
    // the share before.
    while (f < files.size() && at + files[f].size <= target) at += files[f++].size;
    ShareStart start{f, target - at};
    if (start.byte > 0 && files[f].whole) {
      // Not cut: to the share that holds more of it.
      const bool before_holds_less = start.byte < files[f].size - start.byte;
      start = before_holds_less ? ShareStart{f, 0} : ShareStart{f + 1, 0};
    }
    const ShareStart& before = starts[r - 1];
    if (std::tie(start.file, start.byte) < std::tie(before.file, before.byte)) start = before;
    starts[r] = start;
  }
  return starts;
}

namespace {

// The first place at or after byte `byte` of file `file` where the text
// may be cut, or its size when there is none; a failure to open or read
// it goes to `failure`.
std::uint64_t cut_in(const std::string& name, std::size_t file, std::uint64_t size, std::uint64_t byte,
                     std::optional<InputStream::Failure>& failure) {
  if (byte == 0) return 0;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    failure = InputStream::Failure{.piece = file, .error = errno, .opening = true, .why = {}};
    return 0;
  }
  StopReason stop;
  const std::uint64_t cut = ChunkSource({.fd = fd, .size = size}, 1).cut_before(byte, stop);
  ::close(fd);
  const StopReason::State state = stop.state();
  if (state.kind == StopReason::Kind::kReadError) {
    failure = InputStream::Failure{.piece = file, .at = state.bytes, .error = state.error, .why = {}};
  }
  return std::min(cut, size);
}

}  // namespace

RankShare share_of(const std::vector<std::string>& names, const std::vector<SharedFile>& files,
                   const std::vector<ShareStart>& starts, std::size_t rank) {
  RankShare share;
  const ShareStart from = starts[rank];
  const ShareStart to = starts[rank + 1];
  for (std::size_t f = from.file; f < to.file || (f == to.file && to.byte > 0); ++f) {
    std::uint64_t begin = 0;
    std::uint64_t end = InputStream::kToEnd;
    if (f == from.file && from.byte > 0) {
      begin = cut_in(names[f], f, files[f].size, from.byte, share.failure);
      // A word runs to the file's end: the share before took it.
      if (begin == files[f].size) continue;
    }
    if (f == to.file && to.byte > 0) {
      const std::uint64_t cut = cut_in(names[f], f, files[f].size, to.byte, share.failure);
      if (cut < files[f].size) end = cut;
    }
    if (share.failure) return share;
    // A word that covers the whole share.
    if (end != InputStream::kToEnd && end <= begin) continue;
    share.pieces.push_back({.name = names[f], .begin = begin, .end = end});
    share.files.push_back(f);
  }
  return share;
}

}  // namespace wordids::mpi
