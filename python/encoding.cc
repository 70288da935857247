/*
 * Turns text into word ids and back. encode() and encode_fresh() run a TokenReader over the text
 * with a local Sink that appends to vectors, while encode_mapped() has the conversion write to
 * memory files and hands these over as mappings. The two Sinks store a line end as the number of
 * ids before it, the form decode() takes as offsets.
 */
#include "encoding.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "conversion/conversion.h"
#include "text/stop_reason.h"
#include "ids/id_format.h"
#include "text/output_file.h"
#include "text/text_rules.h"
#include "text/token_reader.h"

namespace wordids::python {

IdCache::IdCache(std::uint64_t seed, unsigned bits) : bits_(bits), hash_(seed) {
  entries_ = static_cast<Entry*>(std::calloc(std::size_t{1} << bits_, sizeof(Entry)));
  if (entries_ == nullptr) throw std::bad_alloc();
}

IdCache::~IdCache() { std::free(entries_); }

void encode(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
            const Unknown& unknown, IdCache& cache, Encoded& out) {
  out.ids.clear();
  // The five bytes of "a b c" hold 3 tokens, and 5 / 2 + 1 is 3, so ids need not grow while tokens
  // are added.
  out.ids.reserve(size / 2 + 1);  // a token and a separator at least
  out.line_ends.clear();
  out.stop = Encoded::Stop::kNone;
  if (!frozen) vocabulary.set_max_words(Vocabulary::kMaxWords);
  StopReason stop;
  TokenReader reader({.data = text, .size = size, .range = true}, stop);
  struct Sink {
    Vocabulary& vocabulary;
    bool frozen;
    const Unknown& unknown;
    IdCache& cache;
    Encoded& out;
    const TokenReader& reader;
    bool token(std::string_view token) {
      if (is_dropped(token)) return true;
      WordId id = cache.id_of(token, [&] {
        const std::uint64_t hash = vocabulary.hash(token);
        return frozen ? vocabulary.find(token, hash) : vocabulary.id_of(token, hash);
      });
      if (id == Vocabulary::kNoWordId) {
        // In a growing vocabulary a missing id means there is no room, whatever `unknown` says;
        // only for a frozen one does `unknown` decide. The ids before the stop stay in out.
        if (!frozen || unknown.action == Unknown::Action::kError) {
          out.stop = frozen ? Encoded::Stop::kUnknownWord : Encoded::Stop::kFull;
          out.word = token;
          out.at = reader.offset_of(token.data());
          return false;
        }
        if (unknown.action == Unknown::Action::kDrop) return true;
        id = unknown.replacement;
      }
      out.ids.push_back(static_cast<std::uint32_t>(id));
      return true;
    }
    bool line_end() {
      // For the lines "a b", an empty one and "c" the ends are 2, 2 and 3: an empty line repeats
      // the number before it.
      out.line_ends.push_back(out.ids.size());
      return true;
    }
  } sink{vocabulary, frozen, unknown, cache, out, reader};
  if (lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
}

// Works like encode() but leaves the vocabulary unchanged: a word it lacks gets a provisional id,
// kFresh plus its index in fresh. fresh is not cleared here, so a word keeps that id over several
// calls with the same fresh. fresh.text must be set before the call, as it is recorded with the
// offset.
void encode_fresh(const char* text, std::size_t size, const Vocabulary& vocabulary, bool lines, IdCache& cache,
                  FreshWords& fresh, Encoded& out) {
  out.ids.clear();
  out.ids.reserve(size / 2 + 1);
  out.line_ends.clear();
  out.stop = Encoded::Stop::kNone;
  StopReason stop;
  TokenReader reader({.data = text, .size = size, .range = true}, stop);
  struct Sink {
    const Vocabulary& vocabulary;
    IdCache& cache;
    FreshWords& fresh;
    Encoded& out;
    const TokenReader& reader;
    bool token(std::string_view token) {
      if (is_dropped(token)) return true;
      const WordId id = cache.id_of(token, [&] { return vocabulary.find(token, vocabulary.hash(token)); });
      if (id != Vocabulary::kNoWordId) {
        out.ids.push_back(static_cast<std::uint32_t>(id));
        return true;
      }
      // Tried with the next free index, which is kept only if the word is new. With 2 words held,
      // a new one gets kFresh + 2, and so do its later occurrences.
      const auto [at, added] =
          fresh.index.try_emplace(std::string(token), static_cast<std::uint32_t>(fresh.words.size()));
      if (added) {
        fresh.words.emplace_back(token);
        fresh.first_seen.emplace_back(fresh.text, reader.offset_of(token.data()));
      }
      out.ids.push_back(FreshWords::kFresh + at->second);
      return true;
    }
    bool line_end() {
      out.line_ends.push_back(out.ids.size());
      return true;
    }
  } sink{vocabulary, cache, fresh, out, reader};
  if (lines) {
    reader.for_each_token_and_line_feed(sink);
  } else {
    reader.for_each_token(sink);
  }
}

Mapped::~Mapped() {
  if (data != nullptr) ::munmap(data, bytes);
}

namespace {

// Maps `bytes` of memory file `fd`, which it closes.
bool map_file(int fd, std::size_t bytes, Mapped& to, std::string& error) {
  // mmap() refuses a length of zero, so an empty file counts as success and leaves `to` untouched.
  if (bytes > 0) {
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      // The message is built before close(), which could change errno.
      error = std::string("cannot map the ids: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    to.data = data;
    to.bytes = bytes;
  }
  ::close(fd);
  return true;
}

}  // namespace

void encode_mapped(const char* text, std::size_t size, Vocabulary& vocabulary, bool frozen, bool lines,
                   const Unknown& unknown, bool offsets, MappedEncoded& out) {
  const int ids_fd = ::memfd_create("wordids-ids", MFD_CLOEXEC);
  const int ends_fd = offsets ? ::memfd_create("wordids-line-ends", MFD_CLOEXEC) : -1;
  if (ids_fd < 0 || (offsets && ends_fd < 0)) {
    out.error = std::string("cannot make a memory file: ") + std::strerror(errno);
    if (ids_fd >= 0) ::close(ids_fd);
    return;
  }
  StopReason stop;
  std::uint64_t ids_bytes = 0;
  std::uint64_t ends_bytes = 0;
  {
    // The outputs get duplicates of the descriptors because they are closed before the mapping,
    // which still needs ids_fd and ends_fd. A duplicate refers to the same memory file.
    OutputFile ids(::dup(ids_fd), &stop, 0);
    std::optional<OutputFile> ends;
    if (offsets) ends.emplace(::dup(ends_fd), &stop, 1);
    IdOutput output{ids, IdFormat::kU32, offsets ? &*ends : nullptr};
    ConversionSettings settings;
    settings.lines = lines;
    settings.seed = vocabulary.seed();
    settings.frozen = frozen;
    settings.unknown = unknown.action == Unknown::Action::kError  ? UnknownWords::Action::kStop
                       : unknown.action == Unknown::Action::kDrop ? UnknownWords::Action::kDrop
                                                                  : UnknownWords::Action::kReplace;
    settings.unknown_id = unknown.replacement;
    convert_ids({.unpadded = text, .size = size, .range = true}, output, vocabulary, nullptr, stop, settings);
    ids_bytes = ids.bytes_written();
    ids.close();
    if (ends) {
      ends_bytes = ends->bytes_written();
      ends->close();
    }
  }
  // Read once both outputs are closed, so that anything they report to stop by then is seen.
  // Whatever the state, the ids written so far are still mapped below.
  const StopReason::State state = stop.state();
  if (state.kind == StopReason::Kind::kUnknownWord || state.kind == StopReason::Kind::kVocabularyFull) {
    out.stop = state.kind == StopReason::Kind::kUnknownWord ? Encoded::Stop::kUnknownWord : Encoded::Stop::kFull;
    out.word = state.word;
    out.at = state.bytes;
  } else if (state.kind != StopReason::Kind::kNone) {
    out.error = std::string("cannot write the ids to memory: ") + std::strerror(state.error);
  }
  // map_file() closes its descriptor on failure too, so only ends_fd is left to close here.
  if (!map_file(ids_fd, static_cast<std::size_t>(ids_bytes), out.ids, out.error)) {
    if (ends_fd >= 0) ::close(ends_fd);
    return;
  }
  if (offsets) map_file(ends_fd, static_cast<std::size_t>(ends_bytes), out.line_ends, out.error);
}

bool decode(const Vocabulary& vocabulary, const std::vector<std::uint64_t>& ids,
            const std::vector<std::uint64_t>* offsets, std::string& text, std::string& error) {
  text.clear();
  std::size_t next = 0;  // the next line end
  std::uint64_t before = 0;
  // Checked before any text is made, because the loop below waits for the next offset to equal i:
  // one smaller than its predecessor would never match and would hold back all line ends after it.
  if (offsets != nullptr) {
    for (std::size_t k = 0; k < offsets->size(); ++k) {
      if ((*offsets)[k] < before || (*offsets)[k] > ids.size()) {
        error = "offset " + std::to_string(k) + " (" + std::to_string((*offsets)[k]) +
                ((*offsets)[k] < before ? ") is below the one before it" : ") passes the end of the ids");
        return false;
      }
      before = (*offsets)[k];
    }
  }
  bool line_begun = false;
  // Goes one step past the last id to write the line ends that follow it. Words a, b, c with
  // offsets 2, 2, 3 give "a b", an empty line and "c", each ended by a line feed.
  for (std::size_t i = 0; i <= ids.size(); ++i) {
    while (offsets != nullptr && next < offsets->size() && (*offsets)[next] == i) {
      text += '\n';
      line_begun = false;
      ++next;
    }
    if (i == ids.size()) break;
    // Compared in full, before the cast to WordId. On failure text keeps what was written so far.
    if (ids[i] >= vocabulary.size()) {
      error = "id " + std::to_string(ids[i]) + " at position " + std::to_string(i) + " is not below the vocabulary's " +
              std::to_string(vocabulary.size()) + " words";
      return false;
    }
    if (line_begun) text += ' ';
    text += vocabulary.word(static_cast<WordId>(ids[i]));
    line_begun = true;
  }
  return true;
}

}  // namespace wordids::python
