/*
 * Checks IdWriter byte by byte against a plain linear-search model, then at its edges: ids too
 * long for a packed text, output that is flushed at line ends, and a vocabulary that takes no more
 * words. Tokens are only queued by word(), so the tests call drain() before they close the output
 * and compare what reached it. The last two tests use IdTextCache alone, for its keys, its entries
 * and the spread of its index.
 */
#include "conversion/id_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

#include "text/output_file.h"
#include "testing/memory_file.h"
#include "testing/terminal.h"

namespace wordids {
namespace {

using testing::contents;

// A token stream as the conversion loop hands it over: words and line ends.
struct Event {
  bool line_end;
  std::string word;
};

// The ID file and vocabulary file the events must give, the slow way.
std::pair<std::string, std::string> naive_output(const std::vector<Event>& events) {
  std::vector<std::string> words;
  std::string ids;
  std::string vocabulary;
  for (const Event& event : events) {
    if (event.line_end) {
      ids += '\n';
      continue;
    }
    // A word's id is the number of different words seen before it, so "the cat the" gives " 0 1 0"
    // and a vocabulary of two lines.
    std::size_t id = 0;
    while (id < words.size() && words[id] != event.word) ++id;
    if (id == words.size()) {
      words.push_back(event.word);
      vocabulary += event.word + '\n';
    }
    ids += ' ' + std::to_string(id);
  }
  return {ids, vocabulary};
}

// Feeds the events through an IdWriter into a file; each word comes from a
// padded buffer, as the token reader guarantees.
std::pair<std::string, std::string> written(const std::vector<Event>& events,
                                            unsigned cache_bits = IdTextCache::kDefaultIndexBits) {
  // The outputs below get duplicates, so these descriptors are still open for contents() once the
  // outputs are closed.
  const int ids_fd = testing::memory_file("");
  const int vocabulary_fd = testing::memory_file("");
  {
    StopReason stop;
    OutputFile ids(::dup(ids_fd), &stop);
    Vocabulary vocabulary;
    IdOutput output{ids};
    IdWriter writer(output, vocabulary, stop, cache_bits);
    std::string padded;
    for (const Event& event : events) {
      if (event.line_end) {
        writer.line_end();
        continue;
      }
      // One buffer can serve every token: a short word is queued as its key, not as a view, and a
      // long word is looked up before word() returns.
      padded = event.word + std::string(IdTextCache::kMaxWordSize, 'P');
      EXPECT_TRUE(writer.word(std::string_view(padded).substr(0, event.word.size())));
    }
    // Words still queued have no ids yet, so this must come before the output is closed and also
    // before the vocabulary is written out.
    writer.drain();
    EXPECT_FALSE(stop.stopped());
    EXPECT_TRUE(ids.close());
    OutputFile vocabulary_out(::dup(vocabulary_fd));
    vocabulary.write_to(vocabulary_out);
    EXPECT_TRUE(vocabulary_out.close());
  }
  std::pair<std::string, std::string> result{contents(ids_fd), contents(vocabulary_fd)};
  ::close(ids_fd);
  ::close(vocabulary_fd);
  return result;
}

TEST(IdWriterTest, MatchesNaiveOutputOnRandomStreams) {
  // Short and long words, repeats near and far, and line ends at any depth of
  // the queue.
  std::mt19937 random(99);
  for (int round = 0; round < 40; ++round) {
    std::vector<Event> events;
    const int count = static_cast<int>(random() % 3000);
    for (int i = 0; i < count; ++i) {
      if (random() % 9 == 0) {
        events.push_back({true, ""});
        continue;
      }
      // About one word in ten has 17 to 46 letters, too long for a cache key. Such a word takes
      // the long_word() path, which must drain the queue first to keep the ids in input order.
      const std::size_t length = random() % 10 == 0 ? 17 + random() % 30 : 1 + random() % 16;
      std::string word(length, 'a');
      const std::size_t pick = static_cast<std::size_t>(random() % (round % 2 == 0 ? 50 : 5000));
      // The pick sets the first letter and each next one is seven further on, modulo 26: pick 3 at
      // length 3 gives "dkr", and so does pick 29. Words thus recur often, at many distances.
      for (std::size_t k = 0; k < length; ++k) word[k] = static_cast<char>('a' + (pick + k * 7) % 26);
      events.push_back({false, word});
    }
    // A tiny cache, where words keep evicting each other, and the real one.
    for (unsigned cache_bits : {1u, 4u, IdTextCache::kDefaultIndexBits}) {
      ASSERT_EQ(written(events, cache_bits), naive_output(events))
          << "round " << round << ", cache bits " << cache_bits;
    }
  }
}

TEST(IdWriterTest, IdsPastTheCachedRangeAreExact) {
  // Ids of eight digits do not fit a cache entry; they must still come out
  // whole, the first time and when repeated.
  const int fd = testing::memory_file("");
  OutputFile ids(::dup(fd));
  Vocabulary vocabulary;
  StopReason stop;
  std::string word;
  // Gives out the ids 0 to kMaxPackedId - 1, so the next new word gets the largest id that still
  // has a packed text, and the one after it the first that has none.
  for (WordId i = 0; i < id_text::kMaxPackedId; ++i) {
    word = 'w';
    word += std::to_string(i);
    vocabulary.id_of(word);
  }
  IdOutput output{ids};
  IdWriter writer(output, vocabulary, stop);
  const std::string padded = "w9999998 new again" + std::string(IdTextCache::kMaxWordSize, ' ');
  const std::string_view text = padded;
  // All five tokens share one batch, so the cache is checked for the repeats before either new
  // word is stored. The second "new" is found when write() looks in the cache again; the second
  // "again" has to go back to the vocabulary.
  for (std::string_view token :
       {text.substr(0, 8), text.substr(9, 3), text.substr(13, 5), text.substr(9, 3), text.substr(13, 5)}) {
    EXPECT_TRUE(writer.word(token));
  }
  writer.drain();
  EXPECT_FALSE(stop.stopped());
  EXPECT_TRUE(ids.close());
  EXPECT_EQ(contents(fd), " 9999998 9999999 10000000 9999999 10000000");
  ::close(fd);
}

TEST(IdWriterTest, LineEndsReachATerminalAtOnceAndAPipeWhenDrained) {
  const testing::Terminal pty(80, true);
  const int terminal = pty.master;
  const int line = pty.line;
  int fds[2];
  // Non-blocking, so that reading the pipe while it is still empty returns at once instead of
  // hanging the test.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string padded = "the cat" + std::string(IdTextCache::kMaxWordSize, ' ');
  for (const auto& [out_fd, in_fd, at_line_end] :
       {std::tuple{line, terminal, std::string(" 0 1\n")}, std::tuple{fds[1], fds[0], std::string()}}) {
    StopReason stop;
    OutputFile ids(::dup(out_fd));
    Vocabulary vocabulary;
    IdOutput output{ids};
    IdWriter writer(output, vocabulary, stop);
    writer.word(std::string_view(padded).substr(0, 3));
    writer.word(std::string_view(padded).substr(4, 3));
    writer.line_end();
    EXPECT_EQ(testing::drain(in_fd), at_line_end);
    writer.drain();
    // drain() only commits the ids to the output's buffer; the pipe sees them after this flush.
    ids.flush();
    // Both reads together must give the line exactly once, so a terminal that already has it must
    // get nothing more here.
    EXPECT_EQ(at_line_end + testing::drain(in_fd), " 0 1\n");
    ids.close();
  }
  for (int fd : {fds[0], fds[1]}) ::close(fd);
}

TEST(IdWriterTest, AFullVocabularyStopsTheWriter) {
  const int fd = testing::memory_file("");
  StopReason stop;
  OutputFile ids(::dup(fd), &stop);
  Vocabulary vocabulary(2);
  IdOutput output{ids};
  IdWriter writer(output, vocabulary, stop);
  const std::string padded = "a b c" + std::string(IdTextCache::kMaxWordSize, ' ');
  // Queues a b a c a. The first two words fill the vocabulary, so "c" is refused, and the "a"
  // after it must not be written although its id is known.
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{0}, std::size_t{4}, std::size_t{0}}) {
    writer.word(std::string_view(padded).substr(at, 1));
  }
  writer.drain();
  // The stop shows only now: five tokens do not fill a batch, so no word was looked up before
  // drain().
  EXPECT_EQ(stop.state().kind, StopReason::Kind::kVocabularyFull);
  // "b" has an id, but the writer stays refused: neither it nor the line end may add a byte.
  writer.word(std::string_view(padded).substr(2, 1));
  writer.line_end();
  writer.drain();
  EXPECT_TRUE(ids.close());
  EXPECT_EQ(contents(fd), " 0 1 0") << "exactly what came before the refused word";
  ::close(fd);
}

TEST(IdTextCacheTest, KeysDistinguishEveryLengthAndByte) {
  IdTextCache cache;
  std::string padded(2 * IdTextCache::kMaxWordSize, 'x');
  std::vector<IdTextCache::Key> keys;
  // Starts at 1 because the empty key stands for a line end without a word. With every byte an
  // 'x', the keys can differ by length alone.
  for (std::size_t size = 1; size <= IdTextCache::kMaxWordSize; ++size) {
    const IdTextCache::Key key = IdTextCache::key_of(std::string_view(padded).substr(0, size));
    EXPECT_EQ(key.word(size), std::string(size, 'x'));
    for (const IdTextCache::Key& other : keys) {
      EXPECT_FALSE(key.low == other.low && key.high == other.high) << size;
    }
    keys.push_back(key);
  }
  const IdTextCache::Key key = keys[4];
  const std::size_t index = cache.index_of(key);
  EXPECT_EQ(cache.find(key, index), 0u);
  // A space and seven digits fill all eight bytes, the longest text an entry can hold.
  cache.store(key, index, id_text::pack(" 1234567"), 1234567);
  const id_text::Packed text = cache.find(key, index);
  EXPECT_EQ(id_text::packed_size(text), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&text), 8), " 1234567");
  EXPECT_EQ(cache.id_at(index), 1234567);
  // Storing under the same key again must replace both text and id, with no digits of the longer
  // text left behind.
  cache.store(key, index, id_text::pack(" 7"), 7);
  EXPECT_EQ(id_text::packed_size(cache.find(key, index)), 2u);
  EXPECT_EQ(cache.id_at(index), 7);
}

TEST(IdTextCacheTest, KeysMadeToShareAnEntryWithoutTheSeedSpreadOut) {
  // 16-byte words whose halves give the same low ^ high * C: an index that
  // folded the seed in by XOR would put each pair in one entry under every
  // seed. Keyed by the seed, a pair shares one by chance only.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::mt19937_64 random(16);
  const auto word_bytes = [](std::uint64_t half) {
    for (int b = 0; b < 8; ++b) {
      const auto byte = static_cast<unsigned char>(half >> (8 * b));
      if (byte < 0x21 || byte == 0x7F) return false;  // separators, controls
    }
    return true;
  };
  std::vector<std::pair<IdTextCache::Key, IdTextCache::Key>> pairs;
  while (pairs.size() < 1000) {
    const IdTextCache::Key a{random(), random()};
    const std::uint64_t high = random();
    // Solved for low, so that b.low ^ b.high * kMultiplier equals the same expression for a. Since
    // b.low comes out arbitrary, the loop keeps only pairs whose bytes could all stand in a word,
    // roughly one in a hundred.
    const IdTextCache::Key b{a.low ^ a.high * kMultiplier ^ high * kMultiplier, high};
    if (word_bytes(a.low) && word_bytes(a.high) && word_bytes(b.low) && word_bytes(b.high)) pairs.emplace_back(a, b);
  }
  for (const std::uint64_t seed : {1ull, 0x5EEDull, 0xFFFFFFFFFFFFFFFFull}) {
    const IdTextCache cache(IdTextCache::kDefaultIndexBits, seed);
    int shared = 0;
    for (const auto& [a, b] : pairs) shared += cache.index_of(a) == cache.index_of(b) ? 1 : 0;
    EXPECT_LE(shared, 3) << "of 1000 pairs, seed " << seed;
  }
}

}  // namespace
}  // namespace wordids
