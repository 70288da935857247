// Micro-benchmarks of the parts of a conversion, on an in-memory sample of a
// corpus (the file named by WORDIDS_MICRO_CORPUS, else a built-in text), so
// that the reader, the vocabulary and the ID writer can be tuned apart from
// file I/O. Run: build-bench/bench/micro [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversion/id_writer.h"
#include "text/output_file.h"
#include "testing/memory_file.h"
#include "text/token_reader.h"
#include "vocabulary/vocabulary.h"

namespace {

using wordids::testing::memory_file;

const std::string& corpus() {
  static const std::string text = [] {
    const char* path = std::getenv("WORDIDS_MICRO_CORPUS");
    if (path != nullptr) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      return bytes.substr(0, 64 << 20);
    }
    std::string generated;
    const char* words[] = {"the", "of", "and", "to", "in",      "a",          "that",        "is",
                           "was", "he", "for", "it", "with",    "as",         "his",         "on",
                           "be",  "at", "by",  "I",  "wordids", "vocabulary", "identifiers", "concatenation",
                           "x."};
    unsigned state = 1;
    for (int i = 0; i < 4'000'000; ++i) {
      state = state * 1103515245u + 12345u;
      generated += words[(state >> 16) % 25];
      generated += (state >> 8) % 11 == 0 ? '\n' : ' ';
    }
    return generated;
  }();
  return text;
}

void BM_TokenReader(benchmark::State& state) {
  const int fd = memory_file(corpus());
  std::size_t tokens = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    wordids::StopReason stop;
    wordids::TokenReader reader(fd, stop);
    // The way the conversion reads: for_each_token.
    struct Counter {
      std::size_t& tokens;
      bool token(std::string_view token) {
        benchmark::DoNotOptimize(token.data());
        ++tokens;
        return true;
      }
      bool line_end() { return true; }
    } counter{tokens};
    reader.for_each_token(counter);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
  ::close(fd);
}
BENCHMARK(BM_TokenReader)->Unit(benchmark::kMillisecond);

// The tokens of the corpus, each padded as the reader leaves it.
struct Tokens {
  std::string padded;
  std::vector<std::string_view> words;  // empty view: a line end
};

const Tokens& tokens() {
  static const Tokens all = [] {
    Tokens t;
    t.padded = corpus() + std::string(64, ' ');
    const int fd = memory_file(corpus());
    wordids::StopReason stop;
    wordids::TokenReader reader(fd, stop);
    std::size_t offset = 0;
    while (!reader.at_end()) {
      if (reader.line_feed_ahead()) t.words.emplace_back();
      if (const auto token = reader.next_token()) {
        offset = t.padded.find(*token, offset);
        t.words.push_back(std::string_view(t.padded).substr(offset, token->size()));
        offset += token->size();
      }
    }
    ::close(fd);
    return t;
  }();
  return all;
}

void BM_Vocabulary(benchmark::State& state) {
  tokens();  // built before the timing starts
  std::size_t lookups = 0;
  for (auto _ : state) {
    wordids::Vocabulary vocabulary;
    for (std::string_view word : tokens().words) {
      if (!word.empty()) benchmark::DoNotOptimize(vocabulary.id_of(word));
    }
    lookups += tokens().words.size();
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Vocabulary)->Unit(benchmark::kMillisecond);

void BM_IdWriter(benchmark::State& state) {
  tokens();  // built before the timing starts
  std::size_t words = 0;
  for (auto _ : state) {
    // A memory file stands for a regular file, which is not line-flushed.
    const int out_fd = memory_file("");
    wordids::OutputFile out(out_fd);
    wordids::IdOutput output{out};
    wordids::Vocabulary vocabulary;
    wordids::StopReason stop;
    wordids::IdWriter writer(output, vocabulary, stop);
    for (std::string_view word : tokens().words) {
      if (word.empty()) {
        writer.line_end();
      } else {
        writer.word(word);
      }
    }
    writer.drain();
    out.close();
    words += tokens().words.size();
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
