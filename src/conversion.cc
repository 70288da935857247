#include "conversion.h"

#include <string_view>

#include "id_writer.h"
#include "output_file.h"
#include "parallel_conversion.h"
#include "progress.h"

namespace wordids {

namespace {

bool starts_with_digit(std::string_view token) { return token.front() >= '0' && token.front() <= '9'; }

// The one-thread path: reads the input a block at a time and writes each
// token's id as it goes, so that a pipe's input comes out as it arrives.
void convert_streaming(const TokenReader::Source& input, OutputFile& ids, Vocabulary& vocabulary,
                       StopReason& stop, const ConversionSettings& settings) {
  TokenReader reader(input, stop, settings.block_size);
  IdWriter writer(ids, vocabulary, stop, settings.cache_bits);
  if (settings.progress != nullptr) {
    reader.observe_reads([&](std::uint64_t bytes) { settings.progress->update(bytes, vocabulary.size()); });
  }
  if (ids.flushing() == OutputFile::Flushing::kWhenWaiting) {
    reader.before_waiting([&] {
      writer.drain();
      ids.flush();
    });
  }
  struct Sink {
    IdWriter& writer;
    StopReason& stop;
    bool token(std::string_view token) { return starts_with_digit(token) || writer.word(token); }
    bool line_end() {
      writer.line_end();
      return !stop.stopped();
    }
  } sink{writer, stop};
  reader.for_each_token(sink);
  writer.drain();
}

}  // namespace

void convert(const TokenReader::Source& input, OutputFile& ids, OutputFile& vocabulary_file, StopReason& stop,
             const ConversionSettings& settings) {
  Vocabulary vocabulary(settings.max_words, settings.seed);
  if (settings.threads <= 1) {
    convert_streaming(input, ids, vocabulary, stop, settings);
  } else {
    ParallelConversion::Settings parallel;
    parallel.threads = settings.threads;
    parallel.chunk_size = settings.chunk_size;
    parallel.chunks_in_flight =
        settings.chunks_in_flight != 0 ? settings.chunks_in_flight : std::size_t{settings.threads} + 1;
    parallel.known_cache_bits = settings.known_cache_bits;
    parallel.progress = settings.progress;
    ParallelConversion(input, ids, vocabulary, stop, parallel).run();
  }
  ids.flush();
  if (stop.stopped()) return;
  vocabulary.write_to(vocabulary_file);
  vocabulary_file.flush();
}

}  // namespace wordids
