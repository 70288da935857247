#include "conversion/counted_conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "text/output_file.h"
#include "ids/scratch_file.h"
#include "vocabulary/word_counts.h"

namespace wordids {

namespace {

constexpr std::uint32_t kPruned = ~std::uint32_t{0};

// The final ids of the words, by provisional id (first appearance): the
// starting vocabulary's words keep theirs; the new words kept follow, in
// the order asked for; the others are kPruned. `kept` gets the provisional
// ids of the new words kept, in final order.
// The counts are given back once the words are chosen: the second pass
// counts again, and the run's memory peaks here, with the vocabulary, the
// counts (8 bytes a word) and the words kept (4 bytes), not the final ids
// beside them.
std::vector<std::uint32_t> final_ids(WordCounts& counts, std::size_t starting, std::size_t words,
                                     CountedVocabulary& counted, std::vector<std::uint32_t>& kept) {
  const CountRule& rule = counted.rule;
  kept.clear();
  kept.reserve(words - starting);
  for (std::size_t i = starting; i < words; ++i) {
    if (rule.passes_min_count(counts[static_cast<WordId>(i)])) kept.push_back(static_cast<std::uint32_t>(i));
  }
  const auto by_count = [&counts](std::uint32_t a, std::uint32_t b) {
    return CountRule::ranks_before(counts[static_cast<WordId>(a)], a, counts[static_cast<WordId>(b)], b);
  };
  if (kept.size() > rule.room(starting)) {
    const auto room = static_cast<std::ptrdiff_t>(rule.room(starting));
    std::nth_element(kept.begin(), kept.begin() + room, kept.end(), by_count);
    kept.resize(static_cast<std::size_t>(room));
    if (!rule.order_by_count) std::sort(kept.begin(), kept.end());
  }
  if (rule.order_by_count) std::sort(kept.begin(), kept.end(), by_count);
  counted.pruned_words = words - starting - kept.size();
  std::uint64_t kept_tokens = 0;
  for (const std::uint32_t word : kept) kept_tokens += counts[static_cast<WordId>(word)];
  for (std::size_t i = starting; i < words; ++i) counted.pruned_tokens += counts[static_cast<WordId>(i)];
  counted.pruned_tokens -= kept_tokens;
  counts = WordCounts();

  std::vector<std::uint32_t> final_of(words, kPruned);
  for (std::size_t i = 0; i < starting; ++i) final_of[i] = static_cast<std::uint32_t>(i);
  for (std::size_t k = 0; k < kept.size(); ++k) final_of[kept[k]] = static_cast<std::uint32_t>(starting + k);
  return final_of;
}

}  // namespace

void convert_counted(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
                     OutputFile* vocabulary_file, OutputFile* counts_file, StopReason& stop,
                     const ConversionSettings& settings, CountedVocabulary& counted) {
  const std::size_t starting = vocabulary.size();
  // The first pass: every token's provisional id and every line end, into
  // the scratch files, in the format of a u32 ID file and its offsets.
  std::uint64_t tokens = 0;
  std::uint64_t line_ends = 0;
  WordCounts counts;
  std::vector<std::uint64_t> file_marks;
  {
    OutputFile scratch_ids(::fcntl(counted.scratch_ids, F_DUPFD_CLOEXEC, 0), &stop, StopReason::kScratch);
    OutputFile scratch_line_ends(::fcntl(counted.scratch_line_ends, F_DUPFD_CLOEXEC, 0), &stop, StopReason::kScratch);
    IdOutput scratch{scratch_ids, IdFormat::kU32, &scratch_line_ends};
    // The files' ends as tokens of the first pass, made ids by the second.
    ConversionSettings first_settings = settings;
    if (settings.file_ends != nullptr) first_settings.file_ends = &file_marks;
    convert_ids(input, scratch, vocabulary, &counts, stop, first_settings);
    tokens = scratch.ids_written;
    line_ends = scratch.line_ends;
    scratch_ids.close();
    scratch_line_ends.close();
  }
  const StopReason::State first_pass = stop.state();
  if (first_pass.kind == StopReason::Kind::kWriteError) return;

  std::vector<std::uint32_t> kept;
  const std::vector<std::uint32_t> final_of = final_ids(counts, starting, vocabulary.size(), counted, kept);
  const std::size_t final_words = starting + kept.size();
  const WordId replacement = settings.unknown == UnknownWords::Action::kReplace && !settings.frozen
                                 ? settings.unknown_id
                                 : UnknownWords::kDropped;
  // The words past what u16 holds stop the second pass at their first token.
  const std::uint64_t id_limit = ids.format == IdFormat::kU16 ? max_words_of(IdFormat::kU16, Vocabulary::kMaxWords)
                                                               : ~std::uint64_t{0};
  const auto provisional_of = [&](std::size_t id) {
    return static_cast<WordId>(id < starting ? id : kept[id - starting]);
  };

  // The second pass: the ID file, its line ends and the counts, from the
  // scratch files.
  ScratchReader<std::uint32_t> token_ids(counted.scratch_ids, 0, tokens);
  ScratchReader<std::uint64_t> line_end_at(counted.scratch_line_ends, 0, line_ends);
  WordCounts final_counts;
  WordCounts documents;
  std::vector<std::uint64_t> last_line(counted.document_counts != nullptr ? final_words : 0, 0);
  std::uint64_t line = 1;  // the ID line, from 1
  const std::size_t width = ids.width();
  OutputFile& out = ids.ids;
  // The ID text of the first ids, ready to copy: the frequent words', with
  // --order=count, and mostly so by first appearance; a mebibyte of ids at
  // most (8 MiB), however large the vocabulary.
  std::vector<id_text::Packed> packed(width == 0 ? std::min<std::size_t>(final_words, std::size_t{1} << 20) : 0);
  for (std::size_t id = 0; id < packed.size(); ++id) {
    char text[id_text::kMaxIdSize];
    packed[id] = id_text::pack({text, static_cast<std::size_t>(id_text::format_id(text, static_cast<WordId>(id)) - text)});
  }
  std::uint64_t next_line_end = ~std::uint64_t{0};
  const auto read_failed = [&] { stop.set(StopReason::Kind::kReadError, errno, StopReason::kScratch); };
  const auto take_line_end = [&] {
    next_line_end = ~std::uint64_t{0};
    if (line_end_at.done() || line_end_at.next(next_line_end)) return true;
    read_failed();
    return false;
  };
  // Written into the output's buffer directly, committed a block at a time;
  // the tokens between two line ends taken a run at a time.
  char* p = out.reserve(OutputFile::kBufferSize);
  char* buffer_end = p + OutputFile::kBufferSize;
  bool reading = take_line_end();
  const bool dropping = replacement == UnknownWords::kDropped;
  const bool counting = counts_file != nullptr;
  const bool documenting = !last_line.empty();
  std::size_t next_mark = 0;
  const auto pass_file_ends = [&](std::uint64_t t) {
    for (; next_mark < file_marks.size() && file_marks[next_mark] <= t; ++next_mark) {
      settings.file_ends->push_back(ids.ids_written);
    }
  };
  for (std::uint64_t t = 0; reading;) {
    pass_file_ends(t);
    if (static_cast<std::size_t>(buffer_end - p) < 64 * id_text::kMaxEntrySize) {
      out.commit(p);
      if (out.failed()) break;
      p = out.reserve(OutputFile::kBufferSize);
      buffer_end = p + OutputFile::kBufferSize;
    }
    if (next_line_end == t) {
      if (width == 0) *p++ = id_text::kLineEnd;
      ids.record_line_end();
      ++line;
      reading = take_line_end();
      continue;
    }
    if (t == tokens) break;
    const std::uint32_t* run = nullptr;
    std::size_t n = token_ids.available(run);
    if (n == 0) {
      read_failed();
      break;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::min(next_line_end, tokens) - t));
    if (next_mark < file_marks.size()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_marks[next_mark] - t));
    n = std::min<std::size_t>(n, static_cast<std::size_t>(buffer_end - p) / id_text::kMaxEntrySize);
    std::size_t k = 0;
    for (; k < n; ++k) {
      WordId id = static_cast<WordId>(final_of[run[k]]);
      if (final_of[run[k]] == kPruned) {
        if (dropping) continue;
        id = replacement;
      }
      const auto at = static_cast<std::size_t>(id);
      if (at >= id_limit) {
        // The message names the word that would get the first id past them.
        stop.refuse(StopReason::Kind::kKeptPastU16, vocabulary.word(provisional_of(id_limit)), final_words);
        break;
      }
      if (width != 0) {
        store_id(p, static_cast<std::uint32_t>(id), width);
        p += width;
      } else if (at < packed.size()) {
        p = id_text::put_packed(p, packed[at]);
      } else {
        p = id_text::format_id(p, id);
      }
      ++ids.ids_written;
      if (counting) final_counts.add(id);
      if (documenting && last_line[at] != line) {
        last_line[at] = line;
        documents.add(id);
      }
    }
    token_ids.consume(k);
    t += k;
    if (k < n) break;  // a word past u16
  }
  out.commit(p);
  out.flush();
  if (ids.offsets != nullptr) ids.offsets->flush();
  // The files whose ends the first pass noted, unless a word past u16
  // stopped the second before their ends.
  if (!stop.stopped() || stop.state().kind != StopReason::Kind::kKeptPastU16) pass_file_ends(tokens);
  // A stop of the first pass, a read error or a refused word, is the run's
  // even when the second wrote all the first kept.
  if (stop.stopped() || first_pass.kind != StopReason::Kind::kNone) return;

  if (vocabulary_file != nullptr) {
    for (std::size_t id = 0; id < final_words; ++id) {
      vocabulary_file->write(vocabulary.word(provisional_of(id)));
      vocabulary_file->write("\n");
    }
    vocabulary_file->flush();
  }
  if (counts_file != nullptr) {
    final_counts.write_to(*counts_file, final_words);
    counts_file->flush();
  }
  if (counted.document_counts != nullptr) {
    documents.write_to(*counted.document_counts, final_words);
    counted.document_counts->flush();
  }
}

}  // namespace wordids
