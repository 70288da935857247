#include "chunk.h"

#include <cstring>

#include "token_reader.h"

namespace wordids {

void Chunk::reset(std::uint64_t index) {
  index_ = index;
  offset_ = 0;
  size_ = 0;
  starts_input = false;
  flush_after = false;
  read_stop.reset();
  words_.clear();
  entries_.clear();
  token_count_ = 0;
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

void Chunk::convert() {
  if (size_ == 0) return;
  StopReason unused;  // bytes in memory cannot fail to be read
  TokenReader reader({.data = bytes_.get(), .size = size_, .starts_input = starts_input}, unused);
  struct Sink {
    Chunk& chunk;
    bool token(std::string_view token) {
      if (token.front() >= '0' && token.front() <= '9') return true;
      chunk.entries_.push_back((chunk.words_.id_of(token) + 1) << 1);
      return true;
    }
    bool line_end() {
      // As in the ID file, a line end rides on the word before it.
      if (!chunk.entries_.empty() && (chunk.entries_.back() & kLineEndBit) == 0) {
        chunk.entries_.back() |= kLineEndBit;
      } else {
        chunk.entries_.push_back(kLineEndBit);
      }
      return true;
    }
  } sink{*this};
  reader.for_each_token(sink);
}

bool Chunk::merge(Vocabulary& vocabulary) {
  const auto count = static_cast<std::uint32_t>(words_.size());
  global_.resize(count);
  // The table slots of the words a few places ahead are fetched early, so
  // that the lookups' waits for memory overlap.
  constexpr std::uint32_t kAhead = 8;
  for (std::uint32_t i = 0; i < count && i < kAhead; ++i) vocabulary.prefetch_slot(words_.hash(i));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) vocabulary.prefetch_slot(words_.hash(i + kAhead));
    const WordId id = vocabulary.id_of(words_.word(i), words_.hash(i));
    if (id == Vocabulary::kNoWordId) {
      refused_ = i;
      merged_size_ = vocabulary.size();
      return false;
    }
    global_[i] = id;
  }
  merged_size_ = vocabulary.size();
  return true;
}

void Chunk::format() {
  const auto word_count = static_cast<std::uint32_t>(words_.size());
  const std::uint32_t known = refused_ == kNoneRefused ? word_count : refused_;
  id_texts_.resize(known);
  for (std::uint32_t i = 0; i < known; ++i) id_texts_[i] = id_text::entry_of(global_[i]);

  const std::size_t room = entries_.size() * id_text::kMaxEntrySize + sizeof(id_text::Entry);
  if (room > text_capacity_) {
    text_capacity_ = room > 2 * text_capacity_ ? room : 2 * text_capacity_;
    text_.reset(new char[text_capacity_]);
  }
  char* p = text_.get();
  const id_text::Entry* texts = id_texts_.data();
  // Local ids are numbered in order of first appearance, so the first
  // entry whose word has no id is the first token of the refused word.
  const std::uint32_t limit = (known + 1) << 1;
  for (const std::uint32_t entry : entries_) {
    if (entry >= limit) break;
    const std::uint32_t word = entry >> 1;
    if (word != 0) p = id_text::put_entry(p, texts[word - 1]);
    p = id_text::line_end_if(p, static_cast<std::uint8_t>(entry & kLineEndBit));
  }
  text_size_ = static_cast<std::size_t>(p - text_.get());
}

}  // namespace wordids
