/*
 * Turns the bytes of a descriptor into the words of a Vocabulary, one a line, and stops at the
 * first error it meets. load_vocabulary owns the buffer: it fills it, lets the Loader take the
 * complete lines, then moves the unfinished rest to the front. The Loader checks each line and
 * queues the word as a view into that buffer, and flush() gives the queued words their ids in file
 * order. So the queue must be emptied before the buffer moves.
 */
#include "vocabulary/vocabulary_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "input/read_fully.h"
#include "text/text_rules.h"

namespace wordids {

std::string VocabularyFileError::describe() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kReadError:
      return std::strerror(error);
    case Kind::kEmptyLine:
      return "line " + std::to_string(line) + " is empty";
    case Kind::kSeparatorByte:
      return "line " + std::to_string(line) + " holds a space, tab, vertical tab, form feed, NUL or carriage return";
    case Kind::kDuplicate:
      return "lines " + std::to_string(first_line) + " and " + std::to_string(line) + " hold the same word";
    case Kind::kTooManyWords:
      return "more words than ids (" + std::to_string(Vocabulary::kMaxWords) + ")";
  }
  return "";
}

namespace {

// The lines of the file a block at a time: complete lines are handed to
// the loader, the rest carried to the next block.
class Loader {
 public:
  Loader(Vocabulary& vocabulary, VocabularyShare* share) : vocabulary_(vocabulary), share_(share) {}

  // Takes the complete lines of data[0, size); returns how many bytes it
  // used (up to and with the last line feed), or everything at the end.
  bool lines(const char* data, std::size_t size, bool at_end, std::size_t& used, VocabularyFileError& error) {
    std::size_t at = 0;
    for (;;) {
      const void* found = std::memchr(data + at, '\n', size - at);
      std::size_t end;
      if (found != nullptr) {
        end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      } else if (at_end && at < size) {
        end = size;  // a last line without its line feed
      } else {
        break;
      }
      std::size_t word_end = end;
      // The carriage return goes only with a line feed after it: "cat\r\n" gives "cat", while a
      // last "cat\r" without one keeps it and fails as a separator byte. A bare "\r\n" becomes an
      // empty word.
      if (found != nullptr && word_end > at && data[word_end - 1] == '\r') --word_end;
      if (!add({data + at, word_end - at}, error)) return false;
      at = end + 1;
      // A last line without its line feed has end == size, so at would be size + 1.
      if (at > size) at = size;
    }
    // The queued views point into data, which the caller moves or replaces after this call, so a
    // part-filled batch can't wait for the next block.
    if (!flush(error)) return false;
    used = at;
    return true;
  }

 private:
  // Words are hashed and their table slots fetched a batch ahead, so that
  // the waits for a large table's memory overlap.
  static constexpr std::size_t kBatch = 32;

  bool add(std::string_view word, VocabularyFileError& error) {
    // Counted before the checks and for words the share leaves out too, so it is the line's number
    // in the whole file, from 1.
    ++line_;
    if (word.empty()) {
      error = {VocabularyFileError::Kind::kEmptyLine, 0, line_, 0};
      return false;
    }
    for (const char c : word) {
      if (is_separator(c)) {
        error = {VocabularyFileError::Kind::kSeparatorByte, 0, line_, 0};
        return false;
      }
    }
    const std::uint64_t hash = vocabulary_.hash(word);
    if (share_ != nullptr) {
      // The totals cover the whole file, so they are taken before keep() can turn the word away.
      ++share_->words;
      share_->bytes += word.size() + 1;
      if (!share_->keep(hash)) return true;
    }
    batch_[count_] = word;
    lines_[count_] = line_;
    hashes_[count_] = hash;
    vocabulary_.prefetch_slot(hash);
    if (++count_ == kBatch) return flush(error);
    return true;
  }

  // Gives the queued words their ids, oldest first; the order decides the numbering.
  bool flush(VocabularyFileError& error) {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t expected = vocabulary_.size();
      const WordId id = vocabulary_.id_of(batch_[i], hashes_[i]);
      // With a share the vocabulary may have room while the file's own line number is already past
      // the limit, hence the second test.
      if (id == Vocabulary::kNoWordId || lines_[i] > Vocabulary::kMaxWords) {
        error = {VocabularyFileError::Kind::kTooManyWords, 0, lines_[i], 0};
        return false;
      }
      // A new word gets the size before the call as its id; a lower id means the word was there
      // already.
      if (static_cast<std::size_t>(id) != expected) {
        const std::uint64_t first =
            share_ != nullptr ? std::uint64_t{share_->ids[static_cast<std::size_t>(id)]} + 1 : static_cast<std::uint64_t>(id) + 1;
        error = {VocabularyFileError::Kind::kDuplicate, 0, lines_[i], first};
        return false;
      }
      if (share_ != nullptr) share_->ids.push_back(static_cast<std::uint32_t>(lines_[i] - 1));
    }
    count_ = 0;
    return true;
  }

  Vocabulary& vocabulary_;
  VocabularyShare* share_;
  std::uint64_t line_ = 0;
  std::string_view batch_[kBatch];
  std::uint64_t lines_[kBatch] = {};
  std::uint64_t hashes_[kBatch] = {};
  std::size_t count_ = 0;
};

}  // namespace

VocabularyFileError load_vocabulary(int fd, Vocabulary& vocabulary, std::uint64_t regular_size,
                                    VocabularyShare* share) {
  VocabularyFileError error;
  std::size_t capacity = kReadBlock;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  if (regular_size > 0 && share == nullptr) {
    // The lines first, so that the table is made once.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    std::uint64_t lines = 0;
    for (;;) {
      const ssize_t got = read_fully(fd, buffer.get(), capacity);
      if (got < 0) return {VocabularyFileError::Kind::kReadError, errno, 0, 0};
      if (got == 0) break;
      for (const char* p = buffer.get(); (p = static_cast<const char*>(std::memchr(
                                              p, '\n', static_cast<std::size_t>(buffer.get() + got - p)))) != nullptr;
           ++p) {
        ++lines;
      }
    }
    if (start < 0 || ::lseek(fd, start, SEEK_SET) != start) return {VocabularyFileError::Kind::kReadError, errno, 0, 0};
    // One more than the line feeds, for a last line that lacks its own.
    vocabulary.reserve(static_cast<std::size_t>(lines + 1), static_cast<std::size_t>(regular_size));
  }
  Loader loader(vocabulary, share);
  std::size_t kept = 0;
  for (;;) {
    // No line feed was found in a full buffer, so nothing was used; doubling makes room to read
    // on.
    if (kept == capacity) {
      // One line fills the whole buffer.
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), buffer.get(), kept);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t got = read_fully(fd, buffer.get() + kept, capacity - kept);
    if (got < 0) return {VocabularyFileError::Kind::kReadError, errno, 0, 0};
    const std::size_t size = kept + static_cast<std::size_t>(got);
    // A read that falls short of the room asked for marks the end. A file that just fills the
    // buffer takes one more round, which reads 0 bytes.
    const bool at_end = static_cast<std::size_t>(got) < capacity - kept;
    std::size_t used = 0;
    if (!loader.lines(buffer.get(), size, at_end, used, error)) return error;
    if (at_end) return error;
    // After "the\nca", used is 4 and the 2 bytes of "ca" move to the front. The ranges may
    // overlap, hence memmove.
    kept = size - used;
    std::memmove(buffer.get(), buffer.get() + used, kept);
  }
}

}  // namespace wordids
