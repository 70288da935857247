/*
 * Converts input tokens to ids and then, if the run was not stopped, writes the vocabulary and the
 * counts. convert() wraps convert_ids(), which sets the vocabulary's limit, works out how refused
 * words are treated, and picks the streaming path or ParallelConversion. Both paths share one
 * StopReason, which decides whether the later files are written at all. The limit has to be set
 * before the first token is converted, and the counts are written last because they need the final
 * vocabulary size.
 */
#include "conversion/conversion.h"

#include <optional>
#include <string_view>

#include "conversion/file_ends.h"
#include "conversion/id_writer.h"
#include "text/output_file.h"
#include "conversion/parallel_conversion.h"
#include "conversion/progress.h"

namespace wordids {

// Only a frozen run takes its action and replacement from the settings; otherwise both keep the
// defaults of UnknownWords and at most the reason changes.
UnknownWords unknown_words_of(const ConversionSettings& settings, IdFormat format) {
  UnknownWords unknown;
  if (settings.frozen) {
    unknown.action = settings.unknown;
    unknown.reason = StopReason::Kind::kUnknownWord;
    unknown.replacement = settings.unknown_id;
  } else if (max_words_of(format, settings.max_words) < settings.max_words) {
    // The format runs out of ids before max_words is reached, so a refused word is put down to the
    // id's size, not to a full vocabulary.
    unknown.reason = StopReason::Kind::kIdTooLarge;
  }
  return unknown;
}

namespace {

// The one-thread path: reads the input a block at a time and writes each
// token's id as it goes, so that a pipe's input comes out as it arrives.
void convert_streaming(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
                       WordCounts* counts, StopReason& stop, const ConversionSettings& settings,
                       const UnknownWords& unknown) {
  TokenReader reader(input, stop, settings.block_size);
  IdWriter writer(ids, vocabulary, stop, settings.cache_bits, counts, unknown);
  std::uint64_t tokens = 0;
  if (settings.progress != nullptr) {
    reader.observe_reads(
        [&](std::uint64_t bytes) { settings.progress->update(bytes, tokens, vocabulary.size()); });
  }
  if (ids.ids.flushing() == OutputFile::Flushing::kWhenWaiting) {
    // The writer is drained first, so that ids it still holds are part of what the flush sends
    // out.
    reader.before_waiting([&] {
      writer.drain();
      ids.ids.flush();
      if (ids.offsets != nullptr) ids.offsets->flush();
      return !stop.stopped();
    });
  }
  // With a list of files, each token's place is looked at against the
  // next file's end: a sink of its own, so that the one-file path keeps
  // its loop as it is.
  const bool tracking_offsets =
      unknown.action == UnknownWords::Action::kStop && unknown.reason != StopReason::Kind::kVocabularyFull;
  std::optional<FileEnds> file_ends;
  if (input.stream != nullptr && settings.file_ends != nullptr) file_ends.emplace(*input.stream, *settings.file_ends);
  // Generic over the sink, so each sink type gets its own compiled loop.
  const auto run = [&](auto& sink) {
    if (settings.lines) {
      reader.for_each_token_and_line_feed(sink);
    } else {
      reader.for_each_token(sink);
    }
  };
  if (file_ends) {
    struct FileSink {
      IdWriter& writer;
      StopReason& stop;
      std::uint64_t& tokens;
      const TokenReader& reader;
      FileEnds& file_ends;
      IdOutput& ids;
      bool token(std::string_view token) {
        const std::uint64_t at = reader.offset_of(token.data());
        // A token that begins exactly at a file's end belongs to a later file: with an end at 10,
        // a token at 9 passes and one at 10 calls reach(). Draining first, and before this token
        // is written, makes ids_written cover just the tokens before it.
        if (at >= file_ends.next_end()) {
          writer.drain();
          file_ends.reach(at, ids.ids_written);
        }
        if (is_dropped(token)) return true;
        // Counted before the writer sees it, so a token whose word is refused is included, while
        // dropped ones are not.
        ++tokens;
        return writer.word(token, at);
      }
      bool line_end() {
        writer.line_end();
        return !stop.stopped();
      }
    } sink{writer, stop, tokens, reader, *file_ends, ids};
    run(sink);
  } else {
    struct Sink {
      IdWriter& writer;
      StopReason& stop;
      std::uint64_t& tokens;
      const TokenReader& reader;
      // Where a token begins is worked out only when a refused word would
      // be named by it.
      bool track_offsets;
      bool token(std::string_view token) {
        if (is_dropped(token)) return true;
        ++tokens;
        // The offset is passed as 0 when unknown words do not stop the run or the reason is a full
        // vocabulary.
        return writer.word(token, track_offsets ? reader.offset_of(token.data()) : 0);
      }
      bool line_end() {
        writer.line_end();
        return !stop.stopped();
      }
    } sink{writer, stop, tokens, reader, tracking_offsets};
    run(sink);
  }
  // The last ids must be out before finish() reads ids_written.
  writer.drain();
  if (file_ends) file_ends->finish(stop, ids.ids_written);
  if (settings.progress != nullptr) settings.progress->update(reader.bytes_read(), tokens, vocabulary.size());
  if (settings.stats != nullptr) {
    settings.stats->tokens = tokens;
    settings.stats->unknown = writer.unknown_tokens();
  }
}

}  // namespace

void convert_ids(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary, WordCounts* counting,
                 StopReason& stop, const ConversionSettings& settings) {
  // A frozen vocabulary is capped at its present size: with 500 words loaded the limit is 500, so
  // no new word gets in.
  vocabulary.set_max_words(settings.frozen ? vocabulary.size() : max_words_of(ids.format, settings.max_words));
  const UnknownWords unknown = unknown_words_of(settings, ids.format);
  if (settings.threads <= 1) {
    convert_streaming(input, ids, vocabulary, counting, stop, settings, unknown);
  } else {
    ParallelConversion(input, ids, vocabulary, counting, stop, settings, unknown).run();
  }
  // Reached after a stop too, so the ids converted up to then are still flushed.
  ids.ids.flush();
  if (ids.offsets != nullptr) ids.offsets->flush();
}

void convert(const TokenReader::Source& input, IdOutput& ids, Vocabulary& vocabulary,
             OutputFile* vocabulary_file, OutputFile* counts_file, StopReason& stop,
             const ConversionSettings& settings) {
  WordCounts counts;
  convert_ids(input, ids, vocabulary, counts_file != nullptr ? &counts : nullptr, stop, settings);
  // A stopped run leaves both the vocabulary and the counts unwritten.
  if (stop.stopped()) return;
  if (vocabulary_file != nullptr) {
    vocabulary.write_to(*vocabulary_file);
    vocabulary_file->flush();
  }
  // The stop is looked at again because it may have been set since the vocabulary was written.
  if (counts_file == nullptr || stop.stopped()) return;
  counts.write_to(*counts_file, vocabulary.size());
  counts_file->flush();
}

void convert(const TokenReader::Source& input, OutputFile& ids, OutputFile& vocabulary_file,
             OutputFile* counts_file, StopReason& stop, const ConversionSettings& settings) {
  Vocabulary vocabulary(settings.max_words, settings.seed);
  IdOutput output{ids};
  convert(input, output, vocabulary, &vocabulary_file, counts_file, stop, settings);
}

}  // namespace wordids
