/*
 * Turns the way a run ended into messages sent through complain(), and into its exit status. The
 * reason travels in a StopReason::State: check_input_size() may first correct it from the input's
 * present size, then report_stop() words it, so the check must come before the report. For an
 * input read as a stream, place_in_stream() first converts a byte of the joined text into a file
 * and a byte within it. The remaining functions word failures that callers find themselves, such
 * as a starting vocabulary that does not suit the options.
 */
#include "run/run_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "run/command_line.h"
#include "ids/id_format.h"
#include "input/input_stream.h"
#include "run/messages.h"
#include "conversion/progress.h"

namespace wordids {

// With pieces ending at 10 and 25, byte 12 has one piece ended before it, so it is byte 2 of the
// second file. Byte 25, the very end, counts two ended pieces; the min() keeps it in the last
// file, as byte 15, instead of indexing past it.
InputPlace place_in_stream(const InputStream& stream, std::uint64_t at) {
  if (stream.piece_count() == 0) return {at, "input"};
  // The files that end at or before the byte come before the one holding
  // it; their ends are all known.
  const std::size_t file = std::min(stream.pieces_ended_by(at), stream.piece_count() - 1);
  const std::uint64_t begin = file == 0 ? 0 : stream.end_of(file - 1);
  return {at - begin, "input file " + quote(stream.name(file))};
}

// What `stop.bytes` means depends on the kind: a size for a shrunk or grown input, a position for
// a word, a number of words for kKeptPastU16. `stop.output` tells which file a read or write error
// belongs to.
int report_stop(const StopReason::State& stop, FileSet& files, std::size_t max_words, const InputPlace* place) {
  const RunFile& input = files.input();
  const std::string input_name = std::string(input.role) + " " + quote(input.path);
  // %llu needs exactly unsigned long long, while std::uint64_t may be unsigned long.
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  switch (stop.kind) {
    case StopReason::Kind::kNone:
      return kExitSuccess;
    case StopReason::Kind::kReadError: {
      // The scratch files are named through the ID file they were made for.
      if (stop.output == FileSet::kScratch) {
        complain("error reading the scratch files beside %s %s: %s", files.output(FileSet::kIds).role,
                 quote(files.output(FileSet::kIds).path).c_str(), std::strerror(stop.error));
        break;
      }
      const RunFile& file = stop.output == kStartingVocabulary ? files.vocabulary_in() : input;
      complain("error reading %s %s: %s", file.role, quote(file.path).c_str(), std::strerror(stop.error));
      break;
    }
    case StopReason::Kind::kInputShrank:
      complain("%s %s shrank while it was read: %llu of %llu bytes", input.role, quote(input.path).c_str(),
               count(stop.bytes), count(files.input_size()));
      break;
    case StopReason::Kind::kInputGrew:
      complain("%s %s grew while it was read: its first %llu bytes were converted, it now has %llu", input.role,
               quote(input.path).c_str(), count(files.input_size()), count(stop.bytes));
      break;
    case StopReason::Kind::kWriteError: {
      if (stop.output == FileSet::kScratch) {
        complain("error writing the scratch files beside %s %s: %s", files.output(FileSet::kIds).role,
                 quote(files.output(FileSet::kIds).path).c_str(), std::strerror(stop.error));
        break;
      }
      const RunFile& output = files.output(stop.output);
      complain("error writing %s %s: %s", output.role, quote(output.path).c_str(), std::strerror(stop.error));
      break;
    }
    case StopReason::Kind::kVocabularyFull:
      complain("too many distinct words in %s %s: the limit is %zu", input.role, quote(input.path).c_str(),
               max_words);
      break;
    case StopReason::Kind::kUnknownWord: {
      const RunFile& vocabulary = files.vocabulary_in();
      // For a stream, `stop.bytes` counts through the text of several files, so a `place` given by
      // the caller takes precedence.
      const InputPlace where = place != nullptr ? *place : InputPlace{stop.bytes, input_name};
      complain("word %s at byte %llu of %s is not in %s %s", quote(stop.word).c_str(), count(where.at),
               where.file.c_str(), vocabulary.role, quote(vocabulary.path).c_str());
      break;
    }
    case StopReason::Kind::kKeptPastU16:
      // Ids start at 0: 65536 words fill 0 to 65535, and the next word would get 65536, the limit
      // itself.
      complain("%llu words kept: --ids-format=u16 holds ids up to %zu, and word %s would get id %zu (keep at most "
               "that many with --max-words=%zu)",
               count(stop.bytes), max_words_of(IdFormat::kU16, Vocabulary::kMaxWords) - 1, quote(stop.word).c_str(),
               max_words_of(IdFormat::kU16, Vocabulary::kMaxWords), max_words_of(IdFormat::kU16, Vocabulary::kMaxWords));
      break;
    case StopReason::Kind::kIdTooLarge:
    {
      const InputPlace where = place != nullptr ? *place : InputPlace{stop.bytes, input_name};
      complain("word %s at byte %llu of %s would get id %zu: --ids-format=u16 holds ids up to 65535",
               quote(stop.word).c_str(), count(where.at), where.file.c_str(),
               max_words_of(IdFormat::kU16, Vocabulary::kMaxWords));
    }
      break;
  }
  return kExitFailure;
}

void report_vocabulary_file(const RunFile& file, const VocabularyFileError& error) {
  complain("%s %s: %s", file.role, quote(file.path).c_str(), error.describe().c_str());
}

void report_unknown_word_missing(std::string_view word, const RunFile& file) {
  complain("--unknown=%s: the word is not in %s %s", quote(word).c_str(), file.role, quote(file.path).c_str());
}

void report_unknown_id_missing(unsigned long long id, std::uint64_t words, const RunFile& file) {
  // The test for zero keeps the unsigned `words - 1` from wrapping round to a huge id.
  complain("--unknown=%llu: %s %s has %llu words, ids 0 to %llu", id, file.role, quote(file.path).c_str(),
           static_cast<unsigned long long>(words), static_cast<unsigned long long>(words == 0 ? 0 : words - 1));
}

void report_too_many_for_u16(std::uint64_t words, const RunFile& file) {
  complain("%s %s has %llu words: --ids-format=u16 holds ids up to %zu", file.role, quote(file.path).c_str(),
           static_cast<unsigned long long>(words), max_words_of(IdFormat::kU16, Vocabulary::kMaxWords) - 1);
}

void report_input_failure(const InputStream& stream) {
  // Dereferences the failure unchecked: call it only when stream.failure() is set.
  report_input_failure(*stream.failure(), stream.name(stream.failure()->piece));
}

void report_input_failure(const InputStream::Failure& failure, const std::string& path) {
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  const std::string name = quote(path);
  // The order of the tests matters: the first that holds picks the wording, and `error` is
  // consulted as a read error only after the more specific cases.
  if (failure.opening) {
    complain("cannot open input file %s: %s", name.c_str(), std::strerror(failure.error));
  } else if (failure.record) {
    complain("input file %s: %s", name.c_str(), failure.why.c_str());
  } else if (failure.shrank) {
    complain("input file %s shrank while it was read: %llu of %llu bytes", name.c_str(), count(failure.at),
             count(failure.size));
  } else if (failure.error != 0) {
    complain("error reading input file %s at byte %llu: %s", name.c_str(), count(failure.at),
             std::strerror(failure.error));
  } else {
    complain("error reading input file %s: %s at byte %llu", name.c_str(), failure.why.c_str(), count(failure.at));
  }
}

void report_more_than_max_words(std::uint64_t words, std::uint64_t max_words, const RunFile& file) {
  complain("%s %s has %llu words, more than --max-words=%llu", file.role, quote(file.path).c_str(),
           static_cast<unsigned long long>(words), static_cast<unsigned long long>(max_words));
}

void check_input_size(FileSet& files, StopReason& stop) {
  RunFile& input = files.input();
  // An absolute file position, since the input may start past byte 0. `there` below is counted
  // from that start instead, like the sizes in the messages.
  const std::uint64_t end = files.input_offset() + files.input_size();
  struct stat now;
  if (::fstat(input.fd, &now) != 0) return;
  const auto size = static_cast<std::uint64_t>(now.st_size);
  const std::uint64_t there = size > files.input_offset() ? size - files.input_offset() : 0;
  const StopReason::State state = stop.state();
  // Starting at 100 with size 1000, a file now 600 bytes long has 500 left: a recorded shrink at
  // 800 is lowered to 500, one at 300 stays.
  if (state.kind == StopReason::Kind::kInputShrank && state.bytes > there) {
    stop.reset();
    stop.set(StopReason::Kind::kInputShrank, 0, 0, there);
  } else if (size > end && !stop.stopped()) {
    stop.set(StopReason::Kind::kInputGrew, 0, 0, there);
  }
  // The file offset is shared with whoever else holds this open file, so a later reader of the
  // same standard input continues at `end`.
  if (input.standard == 0) ::lseek(input.fd, static_cast<off_t>(end), SEEK_SET);
}

void report_unknown_share(std::uint64_t unknown, std::uint64_t tokens) {
  // No tokens gives 0% rather than 0/0; 3 unknown of 1,200 prints as 0.25%.
  const double percent = tokens == 0 ? 0.0 : 100.0 * static_cast<double>(unknown) / static_cast<double>(tokens);
  complain("%s of %s words not in the vocabulary (%.2f%%)", Progress::grouped(unknown).c_str(),
           Progress::grouped(tokens).c_str(), percent);
}

}  // namespace wordids
