// The conversion on both of its paths, the streaming one of one thread and
// the chunked one of several, against the naive model: every thread count,
// chunk sizes from one byte up so that cuts fall next to every byte class
// and inside CR LF pairs, regular files and pipes, with and without the
// options.

#include "conversion/conversion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/output_file.h"
#include "testing/memory_file.h"
#include "testing/naive_model.h"

namespace wordids {
namespace {

using testing::contents;
using testing::memory_file;
using testing::naive_convert;

struct Converted {
  std::string ids;
  std::string vocabulary;
  std::string counts;
  std::string offsets;
  StopReason::State stop;
};

enum class InputKind { kRegularFile, kPipe };

// What a run starts from and writes, beyond the settings.
struct RunOptions {
  bool counting = false;
  IdFormat format = IdFormat::kText;
  bool offsets = false;
  // A vocabulary to start from; or, with `filler`, that many words f0, f1,
  // ... of their own ids.
  std::optional<std::vector<std::string>> initial = std::nullopt;
  std::size_t filler = 0;
  bool vocabulary = true;  // the vocabulary file is written
};

Converted convert_bytes(const std::string& input, ConversionSettings settings, InputKind kind,
                        const RunOptions& run = {}) {
  const int ids_fd = memory_file("");
  const int vocabulary_fd = memory_file("");
  const int counts_fd = memory_file("");
  const int offsets_fd = memory_file("");
  Converted result;
  {
    StopReason stop;
    OutputFile ids(::dup(ids_fd), &stop, 0);
    OutputFile vocabulary_out(::dup(vocabulary_fd), &stop, 1);
    OutputFile counts(::dup(counts_fd), &stop, 2);
    OutputFile offsets(::dup(offsets_fd), &stop, 3);
    OutputFile* const counts_file = run.counting ? &counts : nullptr;
    IdOutput output{ids, run.format, run.offsets ? &offsets : nullptr};
    Vocabulary vocabulary(Vocabulary::kMaxWords, settings.seed);
    if (run.initial) {
      for (const std::string& word : *run.initial) vocabulary.id_of(word);
    }
    if (run.filler > 0) {
      vocabulary.reserve(run.filler);
      std::string word = "f";
      for (std::size_t i = 0; i < run.filler; ++i) {
        word.resize(1);
        word += std::to_string(i);
        vocabulary.id_of(word);
      }
    }
    if (kind == InputKind::kRegularFile) {
      const int fd = memory_file(input);
      convert({.fd = fd, .size = input.size()}, output, vocabulary, run.vocabulary ? &vocabulary_out : nullptr,
              counts_file, stop, settings);
      ::close(fd);
    } else {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      // Written in pieces of varying size, so that reads end anywhere.
      std::thread writer([&input, fd = fds[1]] {
        std::mt19937 random(static_cast<unsigned>(input.size()));
        for (std::size_t at = 0; at < input.size();) {
          const std::size_t piece = std::min<std::size_t>(1 + random() % 700, input.size() - at);
          if (::write(fd, input.data() + at, piece) != static_cast<ssize_t>(piece)) break;
          at += piece;
        }
        ::close(fd);
      });
      convert({.fd = fds[0]}, output, vocabulary, &vocabulary_out, counts_file, stop, settings);
      writer.join();
      ::close(fds[0]);
    }
    ids.close();
    vocabulary_out.close();
    counts.close();
    offsets.close();
    result.stop = stop.state();
  }
  result.ids = contents(ids_fd);
  result.vocabulary = contents(vocabulary_fd);
  result.counts = contents(counts_fd);
  result.offsets = contents(offsets_fd);
  for (const int fd : {ids_fd, vocabulary_fd, counts_fd, offsets_fd}) ::close(fd);
  return result;
}

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t size) {
  std::string text(size, ' ');
  for (char& c : text) c = alphabet[random() % alphabet.size()];
  return text;
}

// Words that share long prefixes and run past 16 bytes, where a lookup that
// compares too little would take one for another.
std::string long_words(std::mt19937& random, std::size_t count) {
  static const char* const kStems[] = {"dec_b16_64_ptrue_", "inc_b16_64_ptrue_", "aaaaaaaaaaaaaaaa",
                                       "aaaaaaaaaaaaaaa"};
  static constexpr char kSeparators[] = {' ', '\n', '\t', '\r'};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kStems[random() % 4];
    for (std::size_t n = random() % 4; n > 0; --n) text += static_cast<char>('0' + random() % 3);
    text += kSeparators[random() % 4];
  }
  return text;
}

struct Alphabet {
  const char* name;
  std::string bytes;
};

const Alphabet kAlphabets[] = {
    {"words and separators", std::string("abcA7  \t\n\n\r\v\f\x1A\xC3\xA9,", 17)},
    {"CR LF heavy", std::string("ab\r\n\r\n \n1", 9)},
    {"NUL and line feeds", std::string("a\0\n\0b\n", 6)},
    {"every byte",
     [] {
       std::string all(256, '\0');
       for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
       return all;
     }()},
};

// The ways a round may start from a vocabulary: none; one to extend; a
// frozen one, whose missing words stop the run, are dropped or get an id.
enum class Start { kEmpty, kExtend, kFrozenError, kFrozenDrop, kFrozenReplace };

TEST(ConversionTest, EveryThreadCountAndCutMatchesTheNaiveModel) {
  std::mt19937 random(20261214);
  const std::vector<unsigned> thread_counts = {1, 2, 3, 8};
  const std::vector<std::size_t> chunk_sizes = {1, 2, 3, 7, 64, 1000, std::size_t{1} << 20};
  const IdFormat formats[] = {IdFormat::kText, IdFormat::kU32, IdFormat::kU16};
  const testing::ModelFormat model_formats[] = {testing::ModelFormat::kText, testing::ModelFormat::kU32,
                                                testing::ModelFormat::kU16};
  int inputs = 0;
  for (const Alphabet& alphabet : kAlphabets) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t size = round % 4 == 0 ? random() % 8 : random() % 3000;
      const std::string input =
          round % 3 == 2 ? long_words(random, size / 20) : random_text(random, alphabet.bytes, size);
      // Every other input with the options: every line feed a line end,
      // and the counts; the formats and the vocabularies to start from in
      // turn.
      testing::ModelOptions options{.lines = round % 2 == 1, .counts = round % 4 == 1};
      const std::size_t format = random() % 3;
      options.format = model_formats[format];
      const auto start = static_cast<Start>(random() % 5);
      if (start != Start::kEmpty) {
        // The words of another text of the same bytes: some shared, some not.
        const std::string other = random_text(random, alphabet.bytes, random() % 2000);
        options.initial = testing::lines_of(naive_convert(other).vocabulary);
        options.frozen = start != Start::kExtend;
        if (start == Start::kFrozenDrop) options.unknown = testing::ModelOptions::Unknown::kDrop;
        if (start == Start::kFrozenReplace && !options.initial->empty()) {
          options.unknown = testing::ModelOptions::Unknown::kReplace;
          options.unknown_id = static_cast<std::uint32_t>(random() % options.initial->size());
        }
      }
      const testing::Conversion expected = naive_convert(input, options);
      ++inputs;
      for (unsigned threads : thread_counts) {
        for (std::size_t chunk_size : chunk_sizes) {
          if (threads == 1 && chunk_size != chunk_sizes.back()) continue;  // the streaming path has no chunks
          for (InputKind kind : {InputKind::kRegularFile, InputKind::kPipe}) {
            ConversionSettings settings;
            settings.threads = threads;
            settings.chunk_size = chunk_size;
            settings.lines = options.lines;
            settings.block_size = 1 + random() % 64;
            // Caches that fill up, and whose entries words take from each
            // other, now and then.
            settings.known_cache_bits = round % 2 == 0 ? 1 : KnownWordCache::kDefaultIndexBits;
            settings.cache_bits = round % 3 == 0 ? 1 : IdTextCache::kDefaultIndexBits;
            settings.frozen = options.frozen;
            settings.unknown = options.unknown == testing::ModelOptions::Unknown::kDrop  ? UnknownWords::Action::kDrop
                               : options.unknown == testing::ModelOptions::Unknown::kReplace ? UnknownWords::Action::kReplace
                                                                                             : UnknownWords::Action::kStop;
            settings.unknown_id = static_cast<WordId>(options.unknown_id);
            const RunOptions run{.counting = options.counts,
                                 .format = formats[format],
                                 .offsets = true,
                                 .initial = options.initial};
            const Converted got = convert_bytes(input, settings, kind, run);
            const std::string where = std::string(alphabet.name) + ", round " + std::to_string(round) + ", " +
                                      std::to_string(threads) + " threads, chunks of " + std::to_string(chunk_size) +
                                      (kind == InputKind::kPipe ? ", pipe" : ", file");
            if (expected.stop == testing::Conversion::Stop::kNone) {
              ASSERT_EQ(got.stop.kind, StopReason::Kind::kNone) << where;
            } else {
              ASSERT_EQ(got.stop.kind, StopReason::Kind::kUnknownWord) << where;
              ASSERT_EQ(got.stop.word, expected.refused_word) << where;
              ASSERT_EQ(got.stop.bytes, expected.refused_at) << where;
            }
            ASSERT_EQ(got.counts, expected.counts) << where;
            ASSERT_EQ(got.ids, expected.ids) << where;
            ASSERT_EQ(got.vocabulary, expected.vocabulary) << where;
            if (run.offsets) {
              ASSERT_EQ(got.offsets, expected.offsets) << where;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(inputs, 80);
}

TEST(ConversionTest, AFullVocabularyStopsAtTheSameTokenOnEveryPath) {
  // Ten distinct words, three allowed: the ID file must hold exactly the ids
  // before the fourth distinct word, however the input is cut.
  const std::string input = "a b\na c\n\nb 1 a\nd a b e f g h i j\n";
  const std::string before_d = " 0 1\n 0 2\n 1 0\n";
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    for (std::size_t chunk_size : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{1} << 20}) {
      for (InputKind kind : {InputKind::kRegularFile, InputKind::kPipe}) {
        ConversionSettings settings;
        settings.threads = threads;
        settings.chunk_size = chunk_size;
        settings.max_words = 3;
        const Converted got = convert_bytes(input, settings, kind);
        EXPECT_EQ(got.stop.kind, StopReason::Kind::kVocabularyFull) << threads << " threads";
        EXPECT_EQ(got.ids, before_d) << threads << " threads, chunks of " << chunk_size;
        EXPECT_EQ(got.vocabulary, "") << "the vocabulary of a failed run is not written";
      }
    }
  }
}

TEST(ConversionTest, IdsOfEightDigitsAreWholeOnEveryPath) {
  // A starting vocabulary of ten million words: the ids of its words and
  // of new ones have eight digits, past what the caches keep as text. The
  // threads find such words in no cache and must write them whole.
  // Many times over, so that later chunks find the words merged before.
  std::string input;
  std::string ids;
  for (int i = 0; i < 500; ++i) {
    input += "f9999999 f10000000 new\nf10000004 new f10000000\nf5 f9999999 newer\n";
    ids += " 9999999 10000000 10000005\n 10000004 10000005 10000000\n 5 9999999 10000006\n";
  }
  // One thread, and three with a chunk for every token or two.
  for (const auto& [threads, chunk_size] : {std::pair{1u, std::size_t{64}}, std::pair{3u, std::size_t{7}}}) {
    ConversionSettings settings;
    settings.threads = threads;
    settings.chunk_size = chunk_size;
    settings.seed = 99;
    const Converted got = convert_bytes(input, settings, InputKind::kRegularFile,
                                        {.offsets = true, .filler = 10'000'005, .vocabulary = false});
    EXPECT_EQ(got.stop.kind, StopReason::Kind::kNone);
    EXPECT_EQ(got.ids, ids) << threads << " threads, chunks of " << chunk_size;
  }
}

}  // namespace
}  // namespace wordids
