#include "id_writer.h"

#include <charconv>

namespace wordids {

bool IdWriter::write_id_of(std::string_view word, const std::uint64_t* word_hash,
                           std::string_view& text) {
  const WordId id = word_hash ? vocabulary_.id_of(word, *word_hash) : vocabulary_.id_of(word);
  if (id == Vocabulary::kNoWordId) {
    full_ = true;
    return false;
  }
  char* const start = out_.reserve(1 + 10);
  start[0] = ' ';
  char* const end = std::to_chars(start + 1, start + 11, id).ptr;
  out_.commit(end);
  text = {start, static_cast<std::size_t>(end - start)};
  return true;
}

void IdWriter::retire_slowly(Pending& pending) {
  if (full_) return;
  switch (pending.kind) {
    case Kind::kLineEnd:
      out_.end_line();
      return;
    case Kind::kCached:
      write_text(pending.known);
      return;
    case Kind::kWord:
      if (const std::uint64_t text = cache_.find(pending.key, pending.cache_index)) {
        write_text(text);
        return;
      }
      break;
    case Kind::kHashed:
      break;
  }
  std::string_view text;
  if (write_id_of(pending.key.word(pending.size),
                  pending.kind == Kind::kHashed ? &pending.known : nullptr, text) &&
      text.size() <= sizeof(std::uint64_t)) {
    cache_.store(pending.key, pending.cache_index, text);
  }
}

void IdWriter::retire_all() {
  while (retired_ != pushed_) retire(at(retired_++));
}

bool IdWriter::long_word(std::string_view token) {
  retire_all();
  std::string_view text;
  return !full_ && write_id_of(token, nullptr, text);
}

}  // namespace wordids
