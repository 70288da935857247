#include "id_writer.h"

namespace wordids {

void IdWriter::check_cache(Batch& batch) {
  if (counts_ != nullptr) {
    // The ids are read with the texts: a write of an earlier batch may take
    // an entry for another word before this batch is written.
    for (std::size_t i = 0; i < batch.count; ++i) batch.id[i] = cache_.id_at(batch.cache_index[i]);
  }
  batch.miss_count = 0;
  const std::size_t count = batch.count;
  for (std::size_t i = 0; i < count; ++i) {
    // A line end alone has the empty key, which no cache entry holds.
    batch.text[i] = cache_.find(batch.keys[i], batch.cache_index[i]);
    if (batch.text[i] == 0 && batch.size[i] != kNoWord) [[unlikely]] {
      batch.hash[i] = vocabulary_.hash(batch.keys[i].word(batch.size[i]));
      vocabulary_.prefetch_slot(batch.hash[i]);
      batch.misses[batch.miss_count++] = static_cast<std::uint8_t>(i);
    }
  }
}

void IdWriter::fetch_marks(const Batch& batch) const {
  for (std::size_t m = 0; m < batch.miss_count; ++m) vocabulary_.prefetch_mark(batch.hash[batch.misses[m]]);
}

void IdWriter::fetch_words(const Batch& batch) const {
  for (std::size_t m = 0; m < batch.miss_count; ++m) vocabulary_.prefetch_word(batch.hash[batch.misses[m]]);
}

void IdWriter::write(Batch& batch) {
  if (counts_ != nullptr) {
    write<true>(batch);
  } else {
    write<false>(batch);
  }
}

template <bool kCounting>
void IdWriter::write(Batch& batch) {
  const std::size_t count = batch.count;
  batch.count = 0;
  batch.miss_count = 0;
  if (stop_.stopped()) {
    std::memset(batch.line_end, 0, sizeof batch.line_end);
    return;  // nothing more is written once the run stops
  }
  // The whole batch goes straight into the output's buffer.
  char* p = out_.reserve(kBatchText);
  for (std::size_t i = 0; i < count; ++i) {
    id_text::Packed text = batch.text[i];
    // A word the cache lacked may have been learnt since, from an earlier token.
    if (text == 0) [[unlikely]] {
      text = cache_.find(batch.keys[i], batch.cache_index[i]);
      batch.id[i] = cache_.id_at(batch.cache_index[i]);
    }
    if (text != 0) [[likely]] {
      p = id_text::put_packed(p, text);
      if constexpr (kCounting) counts_->add(batch.id[i]);
    } else if (batch.size[i] != kNoWord) {
      const WordId id = vocabulary_.id_of(batch.keys[i].word(batch.size[i]), batch.hash[i]);
      if (id == Vocabulary::kNoWordId) {
        stop_.set(StopReason::Kind::kVocabularyFull);
        break;
      }
      if constexpr (kCounting) counts_->add(id);
      char* const start = p;
      p = id_text::format_id(p, id);
      if (id <= id_text::kMaxPackedId) {
        cache_.store(batch.keys[i], batch.cache_index[i],
                     id_text::pack({start, static_cast<std::size_t>(p - start)}), id);
      }
    }
    // Kept only after a line's last word.
    p = id_text::line_end_if(p, batch.line_end[i]);
  }
  out_.commit(p);
  std::memset(batch.line_end, 0, sizeof batch.line_end);
}

void IdWriter::advance() {
  // Oldest first, so that each batch's step uses what the step before it
  // fetched one batch ago.
  write(batch_at(4));
  fetch_words(batch_at(3));
  fetch_marks(batch_at(2));
  check_cache(batch_at(1));
  filling_ = (filling_ + 1) % kBatches;
  filling_batch_ = &batches_[filling_];
}

void IdWriter::drain() {
  // The two newest batches have not been through the cache yet.
  for (std::size_t done = 4; done > 1; --done) write(batch_at(done));
  for (const std::size_t done : {std::size_t{1}, std::size_t{0}}) {
    check_cache(batch_at(done));
    write(batch_at(done));
  }
}

bool IdWriter::long_word(std::string_view token) {
  drain();
  if (stop_.stopped()) return false;
  const WordId id = vocabulary_.id_of(token);
  if (id == Vocabulary::kNoWordId) {
    stop_.set(StopReason::Kind::kVocabularyFull);
    return false;
  }
  if (counts_ != nullptr) counts_->add(id);
  out_.commit(id_text::format_id(out_.reserve(id_text::kMaxIdSize), id));
  return !stop_.stopped();
}

}  // namespace wordids
