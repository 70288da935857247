#include "conversion/id_writer.h"

namespace wordids {

void IdWriter::check_cache(Batch& batch) {
  if (needs_ids()) {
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
  const bool counting = counts_ != nullptr;
  const bool offsets = output_.offsets != nullptr || output_.count_ids;
  switch (output_.width()) {
    case 0:
      if (offsets) return counting ? write<true, 0, true>(batch) : write<false, 0, true>(batch);
      return counting ? write<true, 0, false>(batch) : write<false, 0, false>(batch);
    case 2:
      if (offsets) return counting ? write<true, 2, true>(batch) : write<false, 2, true>(batch);
      return counting ? write<true, 2, false>(batch) : write<false, 2, false>(batch);
    default:
      if (offsets) return counting ? write<true, 4, true>(batch) : write<false, 4, true>(batch);
      return counting ? write<true, 4, false>(batch) : write<false, 4, false>(batch);
  }
}

// kWidth: 0 for the text of the ids, else the bytes of each binary id.
// kOffsets: the line ends are noted in the offsets file, which needs the
// number of ids written.
template <bool kCounting, std::size_t kWidth, bool kOffsets>
void IdWriter::write(Batch& batch) {
  const std::size_t count = batch.count;
  batch.count = 0;
  batch.miss_count = 0;
  if (refused_) {
    std::memset(batch.line_end, 0, sizeof batch.line_end);
    return;  // nothing is written after a refused word
  }
  // The whole batch goes straight into the output's buffer.
  char* p = out_.reserve(kBatchText);
  std::uint64_t written = output_.ids_written;
  for (std::size_t i = 0; i < count; ++i) {
    id_text::Packed text = batch.text[i];
    WordId id = batch.id[i];
    // A word the cache lacked may have been learnt since, from an earlier token.
    if (text == 0) [[unlikely]] {
      text = cache_.find(batch.keys[i], batch.cache_index[i]);
      id = cache_.id_at(batch.cache_index[i]);
    }
    if (text == 0 && batch.size[i] != kNoWord) [[unlikely]] {
      const std::string_view word = batch.keys[i].word(batch.size[i]);
      id = vocabulary_.id_of(word, batch.hash[i]);
      bool refused = false;
      if (id == Vocabulary::kNoWordId) {
        id = unknown_.resolve(word, batch.offset[i], stop_);
        if (id == Vocabulary::kNoWordId) {
          refused_ = true;
          break;
        }
        ++unknown_tokens_;
        refused = true;
      }
      if (id != UnknownWords::kDropped && id > id_text::kMaxPackedId) {
        text = kUnpacked;
      } else if (id != UnknownWords::kDropped) {
        char formatted[id_text::kMaxIdSize];
        const char* end = id_text::format_id(formatted, id);
        text = id_text::pack({formatted, static_cast<std::size_t>(end - formatted)});
        // A refused word stays out of the cache, so that each of its
        // tokens is counted as unknown.
        if (!refused) cache_.store(batch.keys[i], batch.cache_index[i], text, id);
      }
    }
    if (text != 0) [[likely]] {
      if constexpr (kWidth == 0) {
        p = text != kUnpacked ? id_text::put_packed(p, text) : id_text::format_id(p, id);
      } else {
        store_id(p, static_cast<std::uint32_t>(id), kWidth);
        p += kWidth;
      }
      if constexpr (kCounting) counts_->add(id);
      if constexpr (kOffsets) ++written;
    }
    if constexpr (kWidth == 0) {
      // Kept only after a line's last word.
      p = id_text::line_end_if(p, batch.line_end[i]);
    }
    if constexpr (kOffsets) {
      if (batch.line_end[i] != 0) {
        output_.ids_written = written;
        output_.record_line_end();
      }
    }
  }
  if constexpr (kOffsets) output_.ids_written = written;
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

bool IdWriter::long_word(std::string_view token, std::uint64_t offset) {
  drain();
  if (refused_) return false;
  WordId id = vocabulary_.id_of(token);
  if (id == Vocabulary::kNoWordId) {
    id = unknown_.resolve(token, offset, stop_);
    if (id == Vocabulary::kNoWordId) {
      refused_ = true;
      return false;
    }
    ++unknown_tokens_;
    if (id == UnknownWords::kDropped) return true;
  }
  if (counts_ != nullptr) counts_->add(id);
  const std::size_t width = output_.width();
  out_.commit(put_id(out_.reserve(id_text::kMaxIdSize), id, width));
  ++output_.ids_written;
  return !stop_.stopped();
}

}  // namespace wordids
