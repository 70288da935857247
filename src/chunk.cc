#include "chunk.h"

#include <cstring>

#include "output_file.h"
#include "token_reader.h"
#include "vocabulary.h"

namespace wordids {

void Chunk::reset(std::uint64_t index) {
  index_ = index;
  offset_ = 0;
  size_ = 0;
  starts_input = false;
  flush_after = false;
  read_stop.reset();
  token_count_ = 0;
  unknown_.clear();
  gaps_.clear();
  refused_ = kNoneRefused;
  merged_size_ = 0;
  text_size_ = 0;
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

char* Chunk::reserve_text(std::size_t size) {
  if (size > text_capacity_) {
    text_capacity_ = size > 2 * text_capacity_ ? size : 2 * text_capacity_;
    text_.reset(new char[text_capacity_]);
  }
  return text_.get();
}

// Writes the ID text of each token, as the one-thread path does: a space
// and the WordId, copied from the KnownWordCache, and a line feed for a line
// end; or, for a word the cache lacks, a gap. Tokens are taken a batch at a
// time: the cache entry of each starts loading as it arrives and is looked
// at once the batch is full, so that the waits for memory overlap.
struct Chunk::Sink {
  static constexpr std::size_t kBatch = 32;

  Chunk& chunk;
  const KnownWordCache& known;
  ChunkVocabulary& unknown;
  WordCounts* counts;
  char* const begin;
  char* out;
  std::size_t count = 0;
  std::string_view tokens[kBatch] = {};
  KnownWordCache::Probe probes[kBatch] = {};
  std::uint8_t line_ends[kBatch] = {};  // after each token

  bool token(std::string_view token) {
    if (token.front() >= '0' && token.front() <= '9') return true;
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
    *out++ = id_text::kLineEnd;
    return true;
  }
  void drain() {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view token = tokens[i];
      WordId id = 0;
      const id_text::Packed text = token.size() <= IdTextCache::kMaxWordSize ? known.find(probes[i], id) : 0;
      if (text != 0) [[likely]] {
        out = id_text::put_packed(out, text);
        if (counts != nullptr) counts->add(id);
      } else {
        chunk.gaps_.push_back({static_cast<std::size_t>(out - begin), unknown.number_of(token)});
      }
      for (std::uint8_t n = line_ends[i]; n > 0; --n) *out++ = id_text::kLineEnd;
    }
    count = 0;
  }
};

void Chunk::convert(const KnownWordCache& known, ChunkVocabulary& unknown, bool lines, WordCounts* counts) {
  if (size_ == 0) return;
  // Every token takes at least two bytes of input with the separator after
  // it, and at most a 16-byte copy of output; every line end one byte.
  char* const text = reserve_text((size_ / 2 + 2) * (id_text::kMaxEntrySize + 1) + 16);
  StopReason unused;  // bytes in memory cannot fail to be read
  TokenReader reader({.data = bytes_.get(), .size = size_, .starts_input = starts_input}, unused);
  Sink sink{*this, known, unknown, counts, text, text};
  if (lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
  sink.drain();
  text_size_ = static_cast<std::size_t>(sink.out - text);
  unknown_.assign(unknown.words().begin(), unknown.words().end());
  unknown.clear();
  merged_.resize(unknown_.size());
}

void Chunk::look_up(const Vocabulary& vocabulary, std::size_t begin, std::size_t end) {
  // A lookup waits for a table slot, a mark and a stored word in turn: the
  // loads of the words a few places ahead are started step by step, so
  // that the waits overlap, as in the one-thread path's IdWriter.
  constexpr std::size_t kStep = 4;
  const ChunkVocabulary::Word* words = unknown_.data() + begin;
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

bool Chunk::add_new_words(Vocabulary& vocabulary, KnownWordCache& known) {
  // The new words, whose table slots and cache sets start loading a few
  // words ahead.
  fresh_.clear();
  for (std::size_t k = 0; k < unknown_.size(); ++k) {
    if (merged_[k] == Vocabulary::kNoWordId) fresh_.push_back(static_cast<std::uint32_t>(k));
  }
  constexpr std::size_t kAhead = 8;
  for (std::size_t f = 0; f < fresh_.size() && f < kAhead; ++f)
    vocabulary.prefetch_slot(unknown_[fresh_[f]].hash);
  for (std::size_t f = 0; f < fresh_.size(); ++f) {
    if (f + kAhead < fresh_.size()) {
      const ChunkVocabulary::Word& ahead = unknown_[fresh_[f + kAhead]];
      vocabulary.prefetch_slot(ahead.hash);
      if (ahead.size <= IdTextCache::kMaxWordSize) known.prefetch(known.probe_of(ahead.view()), true);
    }
    const std::size_t k = fresh_[f];
    const ChunkVocabulary::Word& word = unknown_[k];
    const WordId id = vocabulary.id_of(word.view(), word.hash);
    if (id == Vocabulary::kNoWordId) {
      refused_ = static_cast<std::uint32_t>(k);
      merged_size_ = vocabulary.size();
      return false;
    }
    merged_[k] = id;
    // Only a word new to the run can be missing from the cache and find room
    // there: an older one found none when it was new (the cache never frees
    // an entry) or is too long for it.
    if (word.size <= IdTextCache::kMaxWordSize) known.publish(word.view(), id);
  }
  merged_size_ = vocabulary.size();
  return true;
}

bool Chunk::merge(Vocabulary& vocabulary, KnownWordCache& known) {
  look_up(vocabulary, 0, unknown_.size());
  return add_new_words(vocabulary, known);
}

void Chunk::discard() {
  text_size_ = 0;
  gaps_.clear();
}

void Chunk::write_to(OutputFile& out, WordCounts* counts) const {
  const auto put = [&out](std::string_view piece) {
    if (out.line_flushed()) {
      out.write_lines(piece);
    } else {
      out.write(piece);
    }
  };
  // Local numbers follow first appearance, so the gap of the refused word's
  // first token comes before any gap of a word after it: the text ends there.
  std::size_t end = text_size_;
  const char* const text = text_.get();
  std::size_t done = 0;
  for (const Gap& gap : gaps_) {
    if (gap.word == refused_) {
      end = gap.at;
      break;
    }
    put({text + done, gap.at - done});
    if (counts != nullptr) counts->add(merged_[gap.word]);
    char id[id_text::kMaxIdSize];
    put({id, static_cast<std::size_t>(id_text::format_id(id, merged_[gap.word]) - id)});
    done = gap.at;
  }
  put({text + done, end - done});
}

}  // namespace wordids
