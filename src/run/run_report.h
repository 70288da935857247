#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/stop_reason.h"
#include "input/input_stream.h"
#include "run/file_set.h"
#include "vocabulary/vocabulary_file.h"

namespace wordids {

// The messages of a run that could not do what it was asked, worded once
// for wordids and wordids-mpi alike: each names the file and the reason.

// As StopReason::State::output of a read error: the starting vocabulary
// (--vocabulary-in), not the input.
inline constexpr int kStartingVocabulary = FileSet::kMaxOutputs + 1;

// After a regular input was converted as far as its size at the start,
// on any path or rank: whether it has grown since, or shrank, into `stop`
// (a shrink tells no more bytes than the file holds now, nor more than
// the reader saw); standard input is left after the bytes converted, as a
// read to that point would leave it.
void check_input_size(FileSet& files, StopReason& stop);

// The message for a run that stopped, if it did, and the exit status.
// `max_words` is the limit of distinct words the run had.
// Where a word of the input is: its byte in the text of the file that
// holds it, and that file ("input file 'x'").
struct InputPlace {
  std::uint64_t at = 0;
  std::string file;
};
// Byte `at` of `stream`, read whole files one after another.
InputPlace place_in_stream(const InputStream& stream, std::uint64_t at);

// `place`, when the input is read as a stream (a list, a compressed
// file): where the word that stopped the run is; else its byte in the
// input.
int report_stop(const StopReason::State& stop, FileSet& files, std::size_t max_words,
                const InputPlace* place = nullptr);

// A starting vocabulary that could not be read, or is malformed.
void report_vocabulary_file(const RunFile& file, const VocabularyFileError& error);
// --unknown names a word, or an id, that the starting vocabulary of
// `words` words lacks.
void report_unknown_word_missing(std::string_view word, const RunFile& file);
void report_unknown_id_missing(unsigned long long id, std::uint64_t words, const RunFile& file);
// A starting vocabulary of more words than u16 ids can number.
void report_too_many_for_u16(std::uint64_t words, const RunFile& file);
// A file of the inputs that failed as it was read: it vanished, could not
// be read, or its compressed bytes are corrupt or cut short.
void report_input_failure(const InputStream& stream);
// The same for the file at `path`.
void report_input_failure(const InputStream::Failure& failure, const std::string& path);
// A starting vocabulary of more words than --max-words keeps.
void report_more_than_max_words(std::uint64_t words, std::uint64_t max_words, const RunFile& file);
// With --verbose: how many of the words read a frozen vocabulary lacked.
void report_unknown_share(std::uint64_t unknown, std::uint64_t tokens);

}  // namespace wordids
