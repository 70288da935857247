#include "conversion/parallel_conversion.h"

#include <system_error>
#include <thread>

#include "text/output_file.h"
#include "conversion/progress.h"

namespace wordids {

ParallelConversion::ParallelConversion(const TokenReader::Source& input, IdOutput& ids,
                                       Vocabulary& vocabulary, WordCounts* counts, StopReason& stop,
                                       const ConversionSettings& settings, const UnknownWords& unknown)
    : source_(input, settings.chunk_size),
      ids_(ids),
      format_{settings.lines, ids.width(), ids.offsets != nullptr || ids.count_ids},
      vocabulary_(vocabulary),
      counts_(counts),
      known_(vocabulary.word_hash(), settings.known_cache_bits),
      stop_(stop),
      settings_(settings),
      unknown_(unknown),
      input_begin_(source_.positioned() ? input.offset : 0),
      // A terminal gets every line as it is written; a pipe or the like
      // needs a flush before the run waits for input.
      mark_waits_(ids.ids.flushing() == OutputFile::Flushing::kWhenWaiting) {
  // One chunk more than threads keeps every thread busy.
  const std::size_t in_flight =
      settings.chunks_in_flight != 0 ? settings.chunks_in_flight : std::size_t{settings.threads} + 1;
  const std::size_t count = in_flight < 2 ? 2 : in_flight;
  slots_.resize(count);
  for (Slot& slot : slots_) slot.chunk = std::make_unique<Chunk>();
  if (source_.positioned()) chunk_total_ = source_.chunk_count();
  if (input.stream != nullptr && settings.file_ends != nullptr) {
    file_ends_.emplace(*input.stream, *settings.file_ends);
    source_.cut_at_file_ends();
  }
}

// Every chunk is read, merged and written by one thread at a time: the stages hand a chunk over under the
// lock, which orders all that one stage did before the next begins.

void ParallelConversion::run() {
  // Each thread counts the tokens it writes the text of into counts of its
  // own, added up at the end; the tokens of the gaps are counted by the
  // writing stage, into `counts_`.
  std::vector<WordCounts> counts(counts_ != nullptr ? settings_.threads : 0);
  const auto counts_of = [&](unsigned thread) { return counts_ != nullptr ? &counts[thread] : nullptr; };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < settings_.threads; ++i) {
    // A thread the system will not give (memory for its stack, a limit on
    // processes) leaves the work to those there are: the bytes written are
    // the same on any number of threads.
    try {
      helpers.emplace_back([this, c = counts_of(i)] { work(c); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(counts_of(0));
  for (std::thread& helper : helpers) helper.join();
  for (const WordCounts& thread_counts : counts) counts_->add(thread_counts);
  if (file_ends_) file_ends_->finish(stop_, ids_.ids_written);
  if (settings_.progress != nullptr) {
    settings_.progress->update(bytes_written_, tokens_written_, vocabulary_.size());
  }
  if (settings_.stats != nullptr) {
    settings_.stats->tokens = tokens_written_;
    settings_.stats->unknown = unknown_tokens_;
  }
}

bool ParallelConversion::finished() const { return stop_.stopped() || next_write_ == chunk_total_; }

bool ParallelConversion::read(Chunk& chunk) {
  if (source_.positioned()) {
    source_.read_chunk(chunk.index(), chunk);
    return true;
  }
  return source_.read_next(chunk, mark_waits_, &stop_);
}

void ParallelConversion::merge(Chunk& chunk) {
  StopReason::State why;
  if (!chunk.add_new_words(vocabulary_, known_, unknown_, why, input_begin_)) {
    // `why` names the refused word.
  } else if (chunk.read_stop.stopped()) {
    // A read error or an input that shrank: the chunk holds the bytes to
    // keep (the whole words before the error, or what the input still
    // had), written as one thread writes them.
    why = chunk.read_stop.state();
  } else {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  last_chunk_ = chunk.index();
  last_chunk_stop_ = why;
}

void ParallelConversion::write(Chunk& chunk, bool stops) {
  // A chunk holds the bytes of one file at most: the files that end before
  // it end after the ids written so far, and so may the one it ends,
  // unless the run stops in it (finish() says which files then count).
  if (file_ends_) file_ends_->reach(chunk.offset(), ids_.ids_written);
  unknown_tokens_ += chunk.write_to(ids_, counts_);
  if (file_ends_ && !stops) file_ends_->reach(chunk.end(), ids_.ids_written);
  if (chunk.flush_after) {
    ids_.ids.flush();
    if (ids_.offsets != nullptr) ids_.offsets->flush();
  }
  tokens_written_ += chunk.token_count();
  bytes_written_ = chunk.end() - input_begin_;
  if (settings_.progress != nullptr) {
    settings_.progress->update(chunk.end() - input_begin_, tokens_written_, chunk.merged_size());
  }
}

void ParallelConversion::work(WordCounts* counts) {
  UncachedWords uncached(vocabulary_.word_hash());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished()) {
    // The most advanced task first: it frees a chunk soonest.
    Slot& to_write = slot_of(next_write_);
    if (!writing_ && to_write.stage == Stage::kMerged && to_write.chunk->index() == next_write_) {
      writing_ = true;
      to_write.stage = Stage::kWriting;
      Chunk& chunk = *to_write.chunk;
      const bool stops = next_write_ == last_chunk_;
      lock.unlock();
      write(chunk, stops);
      lock.lock();
      writing_ = false;
      to_write.stage = Stage::kFree;
      if (next_write_ == last_chunk_) {
        stop_.set(last_chunk_stop_);
      }
      ++next_write_;
      changed_.notify_all();
      continue;
    }

    // The merge of the next chunk: first its lookups, in parts that any
    // threads take while nobody adds words; then the new words, in order.
    Slot& to_merge = slot_of(next_merge_);
    const bool merge_next = !merging_ && last_chunk_ == kNoChunk && to_merge.chunk->index() == next_merge_;
    if (merge_next && to_merge.stage == Stage::kConverted) {
      Chunk& chunk = *to_merge.chunk;
      const std::size_t words = chunk.uncached_count();
      to_merge.parts = words == 0 ? 0 : std::min<std::size_t>(settings_.threads, 1 + words / kLookUpPart);
      to_merge.parts_taken = 0;
      to_merge.parts_done = 0;
      to_merge.stage = to_merge.parts == 0 ? Stage::kLookedUp : Stage::kLookingUp;
      changed_.notify_all();
      continue;
    }
    if (merge_next && to_merge.stage == Stage::kLookingUp && to_merge.parts_taken < to_merge.parts) {
      Chunk& chunk = *to_merge.chunk;
      const std::size_t part = to_merge.parts_taken++;
      const std::size_t words = chunk.uncached_count();
      lock.unlock();
      chunk.look_up(vocabulary_, words * part / to_merge.parts, words * (part + 1) / to_merge.parts);
      lock.lock();
      if (++to_merge.parts_done == to_merge.parts) {
        to_merge.stage = Stage::kLookedUp;
        changed_.notify_all();
      }
      continue;
    }
    if (merge_next && to_merge.stage == Stage::kLookedUp) {
      merging_ = true;
      to_merge.stage = Stage::kMerging;
      Chunk& chunk = *to_merge.chunk;
      lock.unlock();
      merge(chunk);
      lock.lock();
      merging_ = false;
      to_merge.stage = Stage::kMerged;
      ++next_merge_;
      changed_.notify_all();
      continue;
    }

    Slot& to_read = slot_of(next_read_);
    if (next_read_ < chunk_total_ && last_chunk_ == kNoChunk && to_read.stage == Stage::kFree &&
        (source_.positioned() || !reading_)) {
      const std::uint64_t index = next_read_++;
      to_read.stage = Stage::kConverting;
      Chunk& chunk = *to_read.chunk;
      chunk.reset(index);
      const bool in_order = !source_.positioned();
      reading_ = in_order;
      lock.unlock();
      const bool more = read(chunk);
      if (in_order) {
        lock.lock();
        reading_ = false;
        if (!more) {
          chunk_total_ = index;
          to_read.stage = Stage::kFree;
          changed_.notify_all();
          continue;
        }
        changed_.notify_all();
        lock.unlock();
      }
      chunk.convert(known_, uncached, format_, counts);
      lock.lock();
      to_read.stage = Stage::kConverted;
      changed_.notify_all();
      continue;
    }

    changed_.wait(lock);
  }
  changed_.notify_all();
}

}  // namespace wordids
