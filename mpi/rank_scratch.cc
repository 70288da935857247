/*
 * Opens and closes a rank's scratch files, and turns one round of them back into ID output.
 * rewrite_round merges two ordered streams, the tokens' local ids and the line ends' token counts,
 * looking each token up in the round's tables. Ids go straight into the buffer reserved from
 * out.ids, and every way out commits what was written so far.
 */
#include "rank_scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace wordids::mpi {

RankScratch::RankScratch(const char* near)
    : tokens(scratch_file_near(near)),
      line_ends(scratch_file_near(near)),
      places(scratch_file_near(near)),
      words(scratch_file_near(near)),
      ids(scratch_file_near(near)) {}

RankScratch::~RankScratch() {
  for (const int fd : {tokens, line_ends, places, words, ids}) {
    if (fd >= 0) ::close(fd);
  }
}

bool rewrite_round(const RankScratch& scratch, const Round& round, const std::vector<std::uint64_t>& ids,
                   const std::vector<id_text::Entry>& entries, std::uint64_t refuse_from, IdOutput& out,
                   StopReason& stop, IdsAtTokens& marks) {
  ScratchReader<std::uint32_t> tokens(scratch.tokens, round.tokens_begin, round.tokens_end);
  ScratchReader<std::uint64_t> line_ends(scratch.line_ends, round.line_ends_begin, round.line_ends_end);
  const std::size_t width = out.width();
  OutputFile& file = out.ids;
  // The line ends before token `token` of the rank's tokens.
  std::uint64_t line_end = 0;
  bool have_line_end = false;
  char* p = file.reserve(OutputFile::kBufferSize);
  // An ID text entry is copied as a full 16 bytes whatever its size, so that much stays spare past
  // `end`.
  char* end = p + OutputFile::kBufferSize - 16;
  const auto room = [&] {
    if (p < end) return;
    file.commit(p);
    p = file.reserve(OutputFile::kBufferSize);
    end = p + OutputFile::kBufferSize - 16;
  };
  const auto put_line_ends = [&](std::uint64_t token) {
    for (;;) {
      if (!have_line_end) {
        if (line_ends.done()) return true;
        if (!line_ends.next(line_end)) return false;
        have_line_end = true;
      }
      // A line end of 5 follows tokens 0 to 4 and is written before token 5; one of 6 stays held
      // for a later call. Empty lines repeat a value, and each gets its own end.
      if (line_end > token) return true;
      have_line_end = false;
      if (width == 0) *p++ = id_text::kLineEnd;
      // The offsets are a file of their own: the ID file's buffer stays.
      if (out.offsets != nullptr) out.record_line_end();
      room();
    }
  };
  const auto failed = [&] {
    file.commit(p);
    stop.set(StopReason::Kind::kReadError, errno, kScratch);
    return false;
  };
  std::uint64_t next_mark = marks.next();
  for (std::uint64_t token = round.tokens_begin; token < round.tokens_end; ++token) {
    if (token >= next_mark) [[unlikely]] {
      marks.reach(token, out.ids_written);
      next_mark = marks.next();
    }
    if (!put_line_ends(token)) return failed();
    std::uint32_t local = 0;
    if (!tokens.next(local)) return failed();
    const std::uint64_t id = ids[local];
    // Tested before refuse_from: kDropped is 2^64 - 2, which would otherwise count as refused.
    if (id == kDropped) continue;
    if (id >= refuse_from) {
      file.commit(p);
      return true;
    }
    if (width == 0) {
      std::memcpy(p, entries[local].bytes, 16);
      p += entries[local].size;
    } else {
      store_id(p, static_cast<std::uint32_t>(id), width);
      p += width;
    }
    ++out.ids_written;
    room();
  }
  // Line ends equal to tokens_end follow the last token, so the loop has not written them.
  if (!put_line_ends(round.tokens_end)) return failed();
  marks.reach(round.tokens_end, out.ids_written);
  file.commit(p);
  return false;
}

}  // namespace wordids::mpi
