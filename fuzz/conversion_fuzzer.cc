// libFuzzer target: runs the real conversion, on either path, over random
// bytes, and compares every file with the naive model of the tests; then
// decodes what it wrote and converts the text again, which must give the
// same ID text and vocabulary. Any difference aborts.
//
// The first three bytes pick how: the first, the one-thread path's block
// size (1 to 32 bytes) and the size of its ID text cache (2 entries, where
// words keep evicting each other, to 256), and as many sets in the chunked
// path's cache of known words, so that it fills; its low two bits turn on
// the options: every line feed a line end, and the counts. The second, the
// number of threads (1 to 4), the chunk size (1 to 190 bytes) and whether
// the input is read as a file of known size, in chunks side by side, or in
// order, as a pipe is. The third, the ID file's format, the offsets file,
// and the vocabulary to start from: none, or the words of the first half of
// the text, to extend or frozen (a missing word stops the run, is dropped
// or gets an id). The fourth, a vocabulary by count: a minimum count (0 to
// 3), a cap on the words (none, or 1, 3 or 8 more than the starting ones),
// numbering by count, and document counts; a frozen vocabulary takes the
// document counts only. The rest is the input text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "conversion/conversion.h"
#include "conversion/counted_conversion.h"
#include "run/decoding.h"
#include "run/file_set.h"
#include "text/output_file.h"
#include "testing/memory_file.h"
#include "testing/naive_model.h"

namespace {

using wordids::testing::ModelFormat;
using wordids::testing::ModelOptions;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

struct Files {
  std::string ids, vocabulary, counts, offsets, document_counts;
  wordids::StopReason::State stop;
};

Files run(std::string_view text, wordids::ConversionSettings settings, bool in_order, wordids::IdFormat format,
          bool with_offsets, bool counting, const std::optional<std::vector<std::string>>& initial,
          std::optional<wordids::CountedVocabulary> counted = std::nullopt, bool document_counts = false) {
  const int input = wordids::testing::memory_file(text);
  const int ids_fd = wordids::testing::memory_file("");
  const int vocabulary_fd = wordids::testing::memory_file("");
  const int counts_fd = wordids::testing::memory_file("");
  const int offsets_fd = wordids::testing::memory_file("");
  const int documents_fd = wordids::testing::memory_file("");
  const int scratch_ids = wordids::testing::memory_file("");
  const int scratch_line_ends = wordids::testing::memory_file("");
  Files files;
  {
    wordids::StopReason stop;
    wordids::OutputFile ids(::dup(ids_fd), &stop, 0);
    wordids::OutputFile vocabulary_out(::dup(vocabulary_fd), &stop, 1);
    wordids::OutputFile counts(::dup(counts_fd), &stop, 2);
    wordids::OutputFile offsets(::dup(offsets_fd), &stop, 3);
    wordids::OutputFile documents(::dup(documents_fd), &stop, 4);
    wordids::IdOutput output{ids, format, with_offsets ? &offsets : nullptr};
    wordids::Vocabulary vocabulary(wordids::Vocabulary::kMaxWords, settings.seed);
    if (initial) {
      for (const std::string& word : *initial) vocabulary.id_of(word);
    }
    wordids::TokenReader::Source source{.fd = input};
    if (!in_order) source.size = text.size();
    if (counted) {
      counted->scratch_ids = scratch_ids;
      counted->scratch_line_ends = scratch_line_ends;
      if (document_counts) counted->document_counts = &documents;
      wordids::convert_counted(source, output, vocabulary, &vocabulary_out, counting ? &counts : nullptr, stop,
                               settings, *counted);
    } else {
      wordids::convert(source, output, vocabulary, &vocabulary_out, counting ? &counts : nullptr, stop, settings);
    }
    files.stop = stop.state();
    check(ids.close(), "ID file write");
    check(vocabulary_out.close(), "vocabulary file write");
    check(counts.close(), "counts file write");
    check(offsets.close(), "offsets file write");
    check(documents.close(), "document counts file write");
  }
  files.ids = wordids::testing::contents(ids_fd);
  files.vocabulary = wordids::testing::contents(vocabulary_fd);
  files.counts = wordids::testing::contents(counts_fd);
  files.offsets = wordids::testing::contents(offsets_fd);
  files.document_counts = wordids::testing::contents(documents_fd);
  for (const int fd : {input, ids_fd, vocabulary_fd, counts_fd, offsets_fd, documents_fd, scratch_ids, scratch_line_ends}) {
    ::close(fd);
  }
  return files;
}

// The text decoding gives for an ID file of `format` and its offsets.
std::string decoded(const Files& files, wordids::IdFormat format, bool with_offsets) {
  wordids::Vocabulary vocabulary;
  for (const std::string& word : wordids::testing::lines_of(files.vocabulary)) vocabulary.id_of(word);
  wordids::RunFile ids;
  ids.fd = wordids::testing::memory_file(files.ids);
  ::fstat(ids.fd, &ids.st);
  wordids::RunFile offsets;
  offsets.fd = wordids::testing::memory_file(files.offsets);
  ::fstat(offsets.fd, &offsets.st);
  const int text_fd = wordids::testing::memory_file("");
  {
    wordids::StopReason stop;
    wordids::OutputFile text(::dup(text_fd), &stop);
    check(wordids::decode_ids(ids, format, 0, std::nullopt, with_offsets ? &offsets : nullptr, 0, std::nullopt,
                              vocabulary,
                              text, stop),
          "decoding");
    check(text.close(), "text write");
  }
  std::string text = wordids::testing::contents(text_fd);
  for (const int fd : {ids.fd, offsets.fd, text_fd}) ::close(fd);
  ids.fd = offsets.fd = -1;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  wordids::ConversionSettings settings;
  settings.block_size = 1 + data[0] % 32;
  settings.cache_bits = 1 + (data[0] >> 5);
  settings.known_cache_bits = 1 + (data[0] >> 5);
  settings.threads = 1 + (data[1] & 3);
  settings.chunk_size = 1 + static_cast<std::size_t>((data[1] >> 2) & 31) * 6;
  const bool in_order = (data[1] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  ModelOptions options{.lines = (data[0] & 1) != 0, .counts = (data[0] & 2) != 0};
  static constexpr wordids::IdFormat kFormats[] = {wordids::IdFormat::kText, wordids::IdFormat::kU32,
                                                    wordids::IdFormat::kU16, wordids::IdFormat::kText};
  static constexpr ModelFormat kModelFormats[] = {ModelFormat::kText, ModelFormat::kU32, ModelFormat::kU16,
                                                  ModelFormat::kText};
  const wordids::IdFormat format = kFormats[data[2] & 3];
  options.format = kModelFormats[data[2] & 3];
  const bool with_offsets = (data[2] & 0x20) != 0;
  const unsigned start = (data[2] >> 2) & 7;  // 0: none, 1: extend, 2-4: frozen; more: none
  if (start >= 1 && start <= 4) {
    options.initial = wordids::testing::lines_of(wordids::testing::naive_convert(text.substr(0, text.size() / 2)).vocabulary);
    options.frozen = start >= 2;
    if (start == 3) options.unknown = ModelOptions::Unknown::kDrop;
    if (start == 4 && !options.initial->empty()) {
      options.unknown = ModelOptions::Unknown::kReplace;
      options.unknown_id = static_cast<std::uint32_t>((data[2] >> 6) % options.initial->size());
    }
  }
  settings.lines = options.lines;
  settings.frozen = options.frozen;
  settings.unknown = options.unknown == ModelOptions::Unknown::kDrop      ? wordids::UnknownWords::Action::kDrop
                     : options.unknown == ModelOptions::Unknown::kReplace ? wordids::UnknownWords::Action::kReplace
                                                                          : wordids::UnknownWords::Action::kStop;
  settings.unknown_id = static_cast<wordids::WordId>(options.unknown_id);

  std::optional<wordids::CountedVocabulary> counted;
  if (data[3] != 0) {
    // The document counts, and with a vocabulary that takes new words, the
    // pruning and the order; pruned words are dropped.
    counted.emplace();
    options.document_counts = (data[3] & 8) != 0;
    if (!options.frozen) {
      options.min_count = data[3] & 3;
      options.order_by_count = (data[3] & 4) != 0;
      static constexpr std::size_t kMore[] = {0, 1, 3, 8};
      if (((data[3] >> 4) & 3) != 0) {
        options.kept_words = (options.initial ? options.initial->size() : 0) + kMore[(data[3] >> 4) & 3];
      }
      if (options.min_count > 1 || options.kept_words) {
        options.unknown = ModelOptions::Unknown::kDrop;
        settings.unknown = wordids::UnknownWords::Action::kDrop;
      }
    }
    counted->rule.min_count = options.min_count;
    counted->rule.max_words_given = options.kept_words.has_value();
    counted->rule.max_words = options.kept_words.value_or(0);
    counted->rule.order_by_count = options.order_by_count;
    if (!options.by_count()) counted.reset();
  }

  const Files got =
      run(text, settings, in_order, format, with_offsets, options.counts, options.initial, counted, options.document_counts);
  const wordids::testing::Conversion expected = wordids::testing::naive_convert(text, options);
  const bool stopped = expected.stop != wordids::testing::Conversion::Stop::kNone;
  check(got.stop.kind == (stopped ? wordids::StopReason::Kind::kUnknownWord : wordids::StopReason::Kind::kNone),
        "stop");
  check(!stopped || (got.stop.word == expected.refused_word && got.stop.bytes == expected.refused_at),
        "refused word");
  check(got.ids == expected.ids, "ID file");
  check(got.vocabulary == expected.vocabulary, "vocabulary file");
  check(got.counts == expected.counts, "counts file");
  check(!with_offsets || got.offsets == expected.offsets, "offsets file");
  check(!options.document_counts || got.document_counts == expected.document_counts, "document counts file");

  // The round trip: decoding, then converting the text with every line
  // feed a line end, gives the ID text and the vocabulary again.
  if (!options.initial && !counted && (format == wordids::IdFormat::kText || with_offsets)) {
    check(decoded(got, format, with_offsets) ==
              wordids::testing::naive_decode(got.ids, options.format, wordids::testing::lines_of(got.vocabulary),
                                             with_offsets ? std::optional<std::string_view>(got.offsets) : std::nullopt),
          "decoded text");
    const std::string text_again = decoded(got, format, with_offsets);
    wordids::ConversionSettings again;
    again.lines = true;
    const Files twice = run(text_again, again, false, wordids::IdFormat::kText, false, false, std::nullopt);
    ModelOptions as_text = options;
    as_text.format = ModelFormat::kText;
    check(twice.ids == wordids::testing::naive_convert(text, as_text).ids, "round trip ID text");
    check(twice.vocabulary == expected.vocabulary, "round trip vocabulary");
  }
  return 0;
}
