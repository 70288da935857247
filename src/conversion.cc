/*
 * Turns input text into a stream of word ids, then writes the vocabulary and, if asked, the
 * counts. The ids come first because writing them is what fills the vocabulary and the counts. One
 * thread streams token by token, while more threads hand the work to ParallelConversion. Both
 * paths share one StopReason, which is checked between stages.
 */
#include "conversion.h"

#include <string_view>

#include "id_writer.h"
#include "output_file.h"
#include "parallel_conversion.h"
#include "progress.h"

namespace wordids {

namespace {

// Looks at the first byte without a size check, so the token must not be empty.
bool starts_with_digit(std::string_view token) { return token.front() >= '0' && token.front() <= '9'; }

// The one-thread path: reads the input a block at a time and writes each
// token's id as it goes, so that a pipe's input comes out as it arrives.
void convert_streaming(const TokenReader::Source& input, OutputFile& ids, Vocabulary& vocabulary,
                       WordCounts* counts, StopReason& stop, const ConversionSettings& settings) {
  TokenReader reader(input, stop, settings.block_size);
  IdWriter writer(ids, vocabulary, stop, settings.cache_bits, counts);
  std::uint64_t tokens = 0;
  if (settings.progress != nullptr) {
    reader.observe_reads(
        [&](std::uint64_t bytes) { settings.progress->update(bytes, tokens, vocabulary.size()); });
  }
  // The writer is drained before the flush, so that ids it still holds go out before the reader
  // waits for input.
  if (ids.flushing() == OutputFile::Flushing::kWhenWaiting) {
    reader.before_waiting([&] {
      writer.drain();
      ids.flush();
    });
  }
  struct Sink {
    IdWriter& writer;
    StopReason& stop;
    std::uint64_t& tokens;
    bool token(std::string_view token) {
      if (starts_with_digit(token)) return true;
      ++tokens;
      return writer.word(token);
    }
    // A stop raised while writing the line end is noticed here, through the shared StopReason.
    bool line_end() {
      writer.line_end();
      return !stop.stopped();
    }
  } sink{writer, stop, tokens};
  if (settings.lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
  writer.drain();
  if (settings.progress != nullptr) settings.progress->update(reader.bytes_read(), tokens, vocabulary.size());
}

}  // namespace

void convert_ids(const TokenReader::Source& input, OutputFile& ids, Vocabulary& vocabulary,
                 WordCounts* counting, StopReason& stop, const ConversionSettings& settings) {
  if (settings.threads <= 1) {
    convert_streaming(input, ids, vocabulary, counting, stop, settings);
  } else {
    ParallelConversion::Settings parallel;
    parallel.threads = settings.threads;
    parallel.chunk_size = settings.chunk_size;
    // With 4 threads and 0 chunks set, 5 chunks are in flight.
    parallel.chunks_in_flight =
        settings.chunks_in_flight != 0 ? settings.chunks_in_flight : std::size_t{settings.threads} + 1;
    parallel.known_cache_bits = settings.known_cache_bits;
    parallel.lines = settings.lines;
    parallel.progress = settings.progress;
    ParallelConversion(input, ids, vocabulary, counting, stop, parallel).run();
  }
  // Runs after a stop too, so the ids written before it are still flushed.
  ids.flush();
}

void convert(const TokenReader::Source& input, OutputFile& ids, OutputFile& vocabulary_file,
             OutputFile* counts_file, StopReason& stop, const ConversionSettings& settings) {
  Vocabulary vocabulary(settings.max_words, settings.seed);
  WordCounts counts;
  convert_ids(input, ids, vocabulary, counts_file != nullptr ? &counts : nullptr, stop, settings);
  if (stop.stopped()) return;
  vocabulary.write_to(vocabulary_file);
  vocabulary_file.flush();
  // Checked again, since writing the vocabulary may itself have stopped the run.
  if (counts_file == nullptr || stop.stopped()) return;
  counts.write_to(*counts_file, vocabulary.size());
  counts_file->flush();
}

}  // namespace wordids
