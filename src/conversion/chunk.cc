#include "conversion/chunk.h"

#include <algorithm>
#include <cstring>

#include "text/output_file.h"
#include "text/token_reader.h"
#include "vocabulary/vocabulary.h"

namespace wordids {

void Chunk::reset(std::uint64_t index) {
  index_ = index;
  offset_ = 0;
  size_ = 0;
  starts_input = false;
  flush_after = false;
  read_stop.reset();
  token_count_ = 0;
  uncached_.clear();
  gaps_.clear();
  refused_ = kNoneRefused;
  merged_size_ = 0;
  text_size_ = 0;
  line_ends_.clear();
}

char* Chunk::reserve(std::size_t size, std::size_t keep) {
  if (size > capacity_ || bytes_ == nullptr) {
    const std::size_t capacity = size > 2 * capacity_ ? size : 2 * capacity_;
    std::unique_ptr<char[]> bigger(new char[capacity + TokenReader::kPadding]);
    if (keep > 0) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }
  return bytes_.get();
}

void Chunk::set_bytes(std::uint64_t offset, std::size_t size) {
  reserve(size, size);
  offset_ = offset;
  size_ = size;
  std::memset(bytes_.get() + size, 0, TokenReader::kPadding);
}

char* Chunk::reserve_text(std::size_t size, std::size_t keep) {
  if (size > text_capacity_) {
    const std::size_t capacity = size > 2 * text_capacity_ ? size : 2 * text_capacity_;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (keep > 0) std::memcpy(bigger.get(), text_.get(), keep);
    text_ = std::move(bigger);
    text_capacity_ = capacity;
  }
  return text_.get();
}

// Writes the ID text of each token, as the one-thread path does: a space
// and the WordId, copied from the KnownWordCache, and a line feed for a line
// end (or, for binary ids, the id's kWidth bytes and no line feed); or, for
// a word the cache lacks, a gap. Tokens are taken a batch at a time: the
// cache entry of each starts loading as it arrives and is looked at once
// the batch is full, so that the waits for memory overlap.
template <std::size_t kWidth>
struct Chunk::Sink {
  // As many cache entries loading at once as a core keeps misses in flight,
  // about: more gained nothing on English text.
  static constexpr std::size_t kBatch = 32;

  // The most a batch writes: a 16-byte copy a token, and line ends.
  static constexpr std::size_t kBatchText = kBatch * 16 + 16;

  Chunk& chunk;
  const KnownWordCache& known;
  UncachedWords& uncached;
  WordCounts* counts;
  bool note_line_ends;
  char* begin;
  char* out;
  std::size_t count = 0;
  std::string_view tokens[kBatch] = {};
  KnownWordCache::Probe probes[kBatch] = {};
  std::uint8_t line_ends[kBatch] = {};  // after each token

  bool token(std::string_view token) {
    if (is_dropped(token)) return true;
    ++chunk.token_count_;
    const std::size_t i = count++;
    tokens[i] = token;
    line_ends[i] = 0;
    if (token.size() <= IdTextCache::kMaxWordSize) {
      probes[i] = known.probe_of(token);
      known.prefetch(probes[i]);
    }
    if (count == kBatch) drain();
    return true;
  }
  bool line_end() {
    // A line end after a batched token rides on it; many line ends after
    // one (lines of dropped tokens between) empty the batch first.
    if (count > 0 && line_ends[count - 1] < 255) {
      ++line_ends[count - 1];
      return true;
    }
    drain();
    make_room(1);
    put_line_end(chunk.token_count_);
    return true;
  }
  // The text grows as it is written, not to the most a chunk's bytes could
  // give: a chunk as large as one long word needs a few bytes of it.
  void make_room(std::size_t bytes) {
    const auto used = static_cast<std::size_t>(out - begin);
    if (chunk.text_capacity_ - used >= bytes) [[likely]]
      return;
    begin = chunk.reserve_text(used + bytes, used);
    out = begin + used;
  }
  void put_line_end(std::uint64_t tokens_before) {
    if constexpr (kWidth == 0) *out++ = id_text::kLineEnd;
    if (note_line_ends) chunk.line_ends_.push_back(static_cast<std::uint32_t>(tokens_before));
  }
  void drain() {
    const std::uint64_t first_token = chunk.token_count_ - count;
    std::size_t line_end_count = 0;
    for (std::size_t i = 0; i < count; ++i) line_end_count += line_ends[i];
    make_room(kBatchText + line_end_count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view token = tokens[i];
      WordId id = 0;
      const id_text::Packed text = token.size() <= IdTextCache::kMaxWordSize ? known.find(probes[i], id) : 0;
      if (text != 0) [[likely]] {
        if constexpr (kWidth == 0) {
          out = id_text::put_packed(out, text);
        } else {
          store_id(out, static_cast<std::uint32_t>(id), kWidth);
          out += kWidth;
        }
        if (counts != nullptr) counts->add(id);
      } else {
        chunk.gaps_.push_back({static_cast<std::size_t>(out - begin), uncached.number_of(token),
                               static_cast<std::uint32_t>(first_token + i)});
      }
      for (std::uint8_t n = line_ends[i]; n > 0; --n) put_line_end(first_token + i + 1);
    }
    count = 0;
  }
};

void Chunk::convert(const KnownWordCache& known, UncachedWords& uncached, const Format& format,
                    WordCounts* counts) {
  switch (format.width) {
    case 0:
      return convert_as<0>(known, uncached, format, counts);
    case 2:
      return convert_as<2>(known, uncached, format, counts);
    default:
      return convert_as<4>(known, uncached, format, counts);
  }
}

template <std::size_t kWidth>
void Chunk::convert_as(const KnownWordCache& known, UncachedWords& uncached, const Format& format,
                       WordCounts* counts) {
  if (size_ == 0) return;
  // ID text is about as long as the text for most inputs, and a few bytes
  // for a chunk of one long word; more is made as it is needed.
  constexpr std::size_t kFirstText = std::size_t{1} << 20;
  char* const text = reserve_text(std::min(size_, kFirstText) + Sink<kWidth>::kBatchText + 64);
  StopReason unused;  // bytes in memory cannot fail to be read
  TokenReader reader({.data = bytes_.get(), .size = size_, .starts_input = starts_input}, unused);
  Sink<kWidth> sink{*this, known, uncached, counts, format.note_line_ends, text, text};
  if (format.lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
  sink.drain();
  text_size_ = static_cast<std::size_t>(sink.out - sink.begin);
  uncached_.assign(uncached.words().begin(), uncached.words().end());
  uncached.clear();
  merged_.resize(uncached_.size());
  refused_by_.assign(uncached_.size(), 0);
}

void Chunk::look_up(const Vocabulary& vocabulary, std::size_t begin, std::size_t end) {
  // A lookup waits for a table slot, a mark and a stored word in turn: the
  // loads of the words a few places ahead are started step by step, so
  // that the waits overlap, as in the one-thread path's IdWriter. Four
  // words a step: three steps ahead keep a dozen loads in flight.
  constexpr std::size_t kStep = 4;
  const UncachedWords::Word* words = uncached_.data() + begin;
  const std::size_t count = end - begin;
  for (std::size_t i = 0; i < count + 3 * kStep; ++i) {
    if (i < count) vocabulary.prefetch_slot(words[i].hash);
    if (i >= kStep && i - kStep < count) vocabulary.prefetch_mark(words[i - kStep].hash);
    if (i >= 2 * kStep && i - 2 * kStep < count) vocabulary.prefetch_word(words[i - 2 * kStep].hash);
    if (i < 3 * kStep) continue;
    const std::size_t k = i - 3 * kStep;
    merged_[begin + k] = vocabulary.find(words[k].view(), words[k].hash);
  }
}

bool Chunk::add_new_words(Vocabulary& vocabulary, KnownWordCache& known, const UnknownWords& refusal,
                          StopReason::State& why, std::uint64_t input_begin) {
  // The new words, whose table slots and cache sets start loading a few
  // words ahead.
  fresh_.clear();
  for (std::size_t k = 0; k < uncached_.size(); ++k) {
    if (merged_[k] == Vocabulary::kNoWordId) fresh_.push_back(static_cast<std::uint32_t>(k));
  }
  // Words of two tokens or more in the chunk are worth a place in a full
  // cache.
  const auto met_often = [this](std::size_t k) { return uncached_[k].tokens >= 2; };
  // Far enough ahead for a load from memory to arrive, near enough that
  // what it brought is still in the cache.
  constexpr std::size_t kAhead = 8;
  for (std::size_t f = 0; f < fresh_.size() && f < kAhead; ++f)
    vocabulary.prefetch_slot(uncached_[fresh_[f]].hash);
  for (std::size_t f = 0; f < fresh_.size(); ++f) {
    if (f + kAhead < fresh_.size()) {
      const UncachedWords::Word& ahead = uncached_[fresh_[f + kAhead]];
      vocabulary.prefetch_slot(ahead.hash);
      if (ahead.size <= IdTextCache::kMaxWordSize) known.prefetch(known.probe_of(ahead.view()), true);
    }
    const std::size_t k = fresh_[f];
    const UncachedWords::Word& word = uncached_[k];
    WordId id = vocabulary.id_of(word.view(), word.hash);
    if (id == Vocabulary::kNoWordId) {
      // A word's first token in the chunk is where its view points.
      StopReason refused;
      const std::uint64_t offset = offset_ - input_begin + static_cast<std::uint64_t>(word.data - bytes_.get());
      id = refusal.resolve(word.view(), offset, refused);
      if (id == Vocabulary::kNoWordId) {
        refused_ = static_cast<std::uint32_t>(k);
        merged_size_ = vocabulary.size();
        why = refused.state();
        return false;
      }
      // Kept out of the cache, so that each of its tokens is a gap, and
      // counted as unknown.
      merged_[k] = id;
      refused_by_[k] = 1;
      continue;
    }
    merged_[k] = id;
    if (word.size <= IdTextCache::kMaxWordSize) known.publish(word.view(), id, met_often(k));
  }
  // Words the run knew but the cache lacks: the words of a vocabulary the
  // run started from, words that found no room when they were new, or that
  // lost it to others. While there is room, they take it; once the cache is
  // full, those met often in this chunk take another word's place, so that
  // the cache follows the text.
  const bool full = known.mostly_full();
  for (std::size_t k = 0; k < uncached_.size(); ++k) {
    const UncachedWords::Word& word = uncached_[k];
    if (word.size <= IdTextCache::kMaxWordSize && refused_by_[k] == 0 && merged_[k] >= 0 &&
        (!full || met_often(k)) && !std::binary_search(fresh_.begin(), fresh_.end(), static_cast<std::uint32_t>(k))) {
      known.publish(word.view(), merged_[k], met_often(k));
    }
  }
  merged_size_ = vocabulary.size();
  return true;
}

std::uint64_t Chunk::write_to(IdOutput& out, WordCounts* counts) const {
  OutputFile& ids = out.ids;
  const std::size_t width = out.width();
  const auto put = [&ids](std::string_view piece) {
    if (ids.line_flushed()) {
      ids.write_lines(piece);
    } else {
      ids.write(piece);
    }
  };
  // The line ends before token `token`, as offsets: the kept tokens before
  // each, less the dropped ones.
  const std::uint64_t base = out.ids_written;
  std::uint64_t dropped = 0;
  std::size_t next_line_end = 0;
  const auto line_ends_before = [&](std::uint64_t token) {
    for (; next_line_end < line_ends_.size() && line_ends_[next_line_end] <= token; ++next_line_end) {
      out.ids_written = base + line_ends_[next_line_end] - dropped;
      out.record_line_end();
    }
  };
  // Local numbers follow first appearance, so the gap of the refused word's
  // first token comes before any gap of a word after it: the text ends there.
  std::size_t end = text_size_;
  std::uint64_t tokens = token_count_;
  std::uint64_t unknown_tokens = 0;
  const char* const text = text_.get();
  std::size_t done = 0;
  for (const Gap& gap : gaps_) {
    line_ends_before(gap.token);
    if (gap.word == refused_) {
      end = gap.at;
      tokens = gap.token;
      break;
    }
    put({text + done, gap.at - done});
    done = gap.at;
    const WordId id = merged_[gap.word];
    unknown_tokens += refused_by_[gap.word];
    if (id == UnknownWords::kDropped) {
      ++dropped;
      continue;
    }
    if (counts != nullptr) counts->add(id);
    char bytes[id_text::kMaxIdSize];
    put({bytes, static_cast<std::size_t>(put_id(bytes, id, width) - bytes)});
  }
  put({text + done, end - done});
  line_ends_before(tokens);
  out.ids_written = base + tokens - dropped;
  return unknown_tokens;
}

}  // namespace wordids
