#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "id_text_cache.h"
#include "vocabulary.h"

namespace wordids {

class OutputFile;

// Writes the ID file: a space and the WordId of every kept token, and the
// line ends, in input order.
//
// A lookup is little work but mostly waiting for memory: for the cache entry,
// and for a word the cache lacks, the vocabulary's slot, mark and stored word
// in turn. So short words are queued and looked up 32 tokens after they
// arrive, and each of those loads is started a quarter of the queue after the
// one it needs: the waits of many lookups overlap instead of adding up. The
// bytes written are the same, in the same order.
//
// An output that is flushed at every line end gets each line as soon as its
// line end arrives: the queue is emptied first.
class IdWriter {
 public:
  IdWriter(OutputFile& out, Vocabulary& vocabulary) : out_(out), vocabulary_(vocabulary) {}

  // Queues a token for its id. Reads IdTextCache::kMaxWordSize bytes from
  // token.data(), which must all be readable. False when the token is a new
  // word and the vocabulary is full; nothing more should be written then.
  bool word(std::string_view token);
  void line_end();
  // Writes what is queued; false as for word().
  bool finish() { return retire_all(); }

 private:
  static constexpr std::size_t kDepth = 32;
  static constexpr std::size_t kStage = kDepth / 4;  // tokens between two loads

  enum class Kind : std::uint8_t { kLineEnd, kWord, kHashed, kCached };
  struct Pending {
    IdTextCache::Key key;
    std::uint64_t known = 0;  // kHashed: the vocabulary hash; kCached: the text
    std::uint32_t cache_index = 0;
    std::uint8_t size = 0;
    Kind kind = Kind::kLineEnd;
  };

  Pending& at(std::size_t age) { return queue_[(head_ + age) % kDepth]; }
  Pending& push();
  void look_ahead(std::size_t age);
  bool retire(const Pending& pending);
  bool retire_all();
  void write_text(std::uint64_t text);
  std::string_view write_id(WordId id);

  OutputFile& out_;
  Vocabulary& vocabulary_;
  IdTextCache cache_;
  Pending queue_[kDepth];
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool full_ = false;  // the vocabulary refused a word
};

}  // namespace wordids
