#include "id_writer.h"

#include <charconv>
#include <cstring>

#include "output_file.h"

namespace wordids {

void IdWriter::write_text(std::uint64_t text) {
  char* const start = out_.reserve(sizeof text);
  std::memcpy(start, &text, sizeof text);
  out_.commit(start + IdTextCache::text_size(text));
}

std::string_view IdWriter::write_id(WordId id) {
  char* const start = out_.reserve(1 + 10);
  start[0] = ' ';
  char* const end = std::to_chars(start + 1, start + 11, id).ptr;
  out_.commit(end);
  return {start, static_cast<std::size_t>(end - start)};
}

IdWriter::Pending& IdWriter::push() {
  if (count_ == kDepth) {
    retire(queue_[head_]);
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  Pending& pending = at(count_++);
  look_ahead(count_ - 1);
  return pending;
}

// Moves the queued words at the stage boundaries one load further.
void IdWriter::look_ahead(std::size_t newest) {
  if (newest < kStage) return;
  Pending& first = at(newest - kStage);
  if (first.kind == Kind::kWord) {
    // A word the cache holds is settled; for one it lacks, the slot is fetched.
    if (const std::uint64_t text = cache_.find(first.key, first.cache_index)) {
      first.known = text;
      first.kind = Kind::kCached;
    } else {
      first.known = Vocabulary::hash(first.key.word(first.size));
      vocabulary_.prefetch_slot(first.known);
      first.kind = Kind::kHashed;
    }
  }
  if (newest < 2 * kStage) return;
  if (const Pending& second = at(newest - 2 * kStage); second.kind == Kind::kHashed) {
    vocabulary_.prefetch_mark(second.known);
  }
  if (newest < 3 * kStage) return;
  if (const Pending& third = at(newest - 3 * kStage); third.kind == Kind::kHashed) {
    vocabulary_.prefetch_word(third.known);
  }
}

bool IdWriter::retire(const Pending& pending) {
  if (full_) return false;
  switch (pending.kind) {
    case Kind::kLineEnd:
      out_.end_line();
      return true;
    case Kind::kCached:
      write_text(pending.known);
      return true;
    case Kind::kWord:
      if (const std::uint64_t text = cache_.find(pending.key, pending.cache_index)) {
        write_text(text);
        return true;
      }
      break;
    case Kind::kHashed:
      break;
  }
  const std::string_view word = pending.key.word(pending.size);
  const WordId id = pending.kind == Kind::kHashed ? vocabulary_.id_of(word, pending.known)
                                                  : vocabulary_.id_of(word);
  if (id == Vocabulary::kNoWordId) {
    full_ = true;
    return false;
  }
  const std::string_view text = write_id(id);
  if (id <= IdTextCache::kMaxId) cache_.store(pending.key, pending.cache_index, text);
  return true;
}

bool IdWriter::retire_all() {
  for (; count_ > 0; --count_) {
    retire(queue_[head_]);
    head_ = (head_ + 1) % kDepth;
  }
  return !full_;
}

bool IdWriter::word(std::string_view token) {
  if (token.size() > IdTextCache::kMaxWordSize) {
    if (!retire_all()) return false;
    const WordId id = vocabulary_.id_of(token);
    if (id == Vocabulary::kNoWordId) {
      full_ = true;
      return false;
    }
    write_id(id);
    return true;
  }
  Pending& pending = push();
  pending.key = IdTextCache::key_of(token);
  pending.cache_index = static_cast<std::uint32_t>(IdTextCache::index_of(pending.key));
  pending.size = static_cast<std::uint8_t>(token.size());
  pending.kind = Kind::kWord;
  cache_.prefetch(pending.cache_index);
  return !full_;
}

void IdWriter::line_end() {
  push().kind = Kind::kLineEnd;
  if (out_.line_flushed()) retire_all();
}

}  // namespace wordids
