#include "run/decoding.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "run/command_line.h"
#include "run/file_set.h"
#include "ids/id_format.h"
#include "ids/id_text.h"
#include "run/messages.h"
#include "text/output_file.h"
#include "input/read_fully.h"
#include "text/stop_reason.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/vocabulary_file.h"

namespace wordids {

namespace {

// Says that `file` could not be read (errno); false.
bool read_error(const RunFile& file) {
  complain("error reading %s %s: %s", file.role, quote(file.path).c_str(), std::strerror(errno));
  return false;
}

// A file read a block at a time, counting where each byte lies.
class BlockReader {
 public:
  // Reads `file` from where it stands, which is `start` bytes into it.
  explicit BlockReader(const RunFile& file, std::uint64_t start = 0)
      : file_(file), buffer_(new char[kReadBlock]), offset_(start) {}

  // The next block, empty at the end; false on a read error, after a message.
  bool next(std::string_view& block) {
    offset_ += size_;
    const ssize_t got = read_fully(file_.fd, buffer_.get(), kReadBlock);
    if (got < 0) return read_error(file_);
    const auto filled = static_cast<std::size_t>(got);
    size_ = filled;
    block = {buffer_.get(), filled};
    return true;
  }
  // Where the last block began in the file.
  std::uint64_t offset() const { return offset_; }

 private:
  const RunFile& file_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t offset_ = 0;
  std::size_t size_ = 0;
};

// The words by id. A word of at most kShort bytes is also kept as 16
// bytes, a space and the word, so that writing it with the space before it,
// or without at a line's start, is one 16-byte copy (as a chunk's ID text
// is written); a longer one is found in the vocabulary's text.
class Words {
 public:
  static constexpr std::size_t kShort = 15;
  static constexpr std::uint8_t kLong = 0xFF;

  explicit Words(const Vocabulary& vocabulary) : text_(vocabulary.text()) {
    // One entry more, which the copy of the last word's 16 bytes from its
    // second byte reaches into.
    entries_.resize(vocabulary.size() + 1);
    sizes_.reserve(vocabulary.size());
    starts_.reserve(vocabulary.size() + 1);
    std::uint64_t at = 0;
    vocabulary.for_each_word([&](std::string_view word) {
      Entry& entry = entries_[sizes_.size()];
      if (word.size() <= kShort) {
        entry.bytes[0] = ' ';
        std::memcpy(entry.bytes + 1, word.data(), word.size());
        sizes_.push_back(static_cast<std::uint8_t>(word.size()));
      } else {
        sizes_.push_back(kLong);
      }
      starts_.push_back(at);
      at += word.size() + 1;
    });
    starts_.push_back(at);
  }
  std::uint64_t size() const { return sizes_.size(); }
  // The size of word `id`, or kLong.
  std::uint8_t short_size(std::uint64_t id) const { return sizes_[id]; }
  // A space and the short word `id`, padded to 16 bytes.
  const char* entry(std::uint64_t id) const { return entries_[id].bytes; }
  std::string_view operator[](std::uint64_t id) const {
    const std::uint64_t start = starts_[id];
    return text_.substr(start, starts_[id + 1] - start - 1);
  }

 private:
  struct Entry {
    char bytes[16] = {};
  };
  std::string_view text_;
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> sizes_;
  std::vector<std::uint64_t> starts_;
};

// Writes the text: words one space apart, a line feed for a line end.
// Writes straight into the output's buffer, room for many words at once.
class TextWriter {
 public:
  TextWriter(const Words& words, OutputFile& out) : words_(words), out_(out) { reserve(); }
  ~TextWriter() { out_.commit(at_); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void word(std::uint64_t id) {
    if (end_ - at_ < kEntry) [[unlikely]] {
      out_.commit(at_);
      reserve();
    }
    const std::uint8_t size = words_.short_size(id);
    if (size != Words::kLong) [[likely]] {
      std::memcpy(at_, words_.entry(id) + line_start_, kEntry);
      at_ += size + 1 - line_start_;
    } else {
      out_.commit(at_);
      if (line_start_ == 0) out_.write(" ");
      out_.write(words_[id]);
      reserve();
    }
    line_start_ = 0;
  }
  void line_end() {
    if (end_ - at_ < kEntry) [[unlikely]] {
      out_.commit(at_);
      reserve();
    }
    *at_++ = '\n';
    line_start_ = 1;
    if (out_.line_flushed()) {
      out_.commit(at_);
      out_.flush();
      reserve();
    }
  }

 private:
  static constexpr std::ptrdiff_t kEntry = 16;
  void reserve() {
    at_ = out_.reserve(OutputFile::kBufferSize / 2);
    end_ = at_ + OutputFile::kBufferSize / 2;
  }

  const Words& words_;
  OutputFile& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  std::size_t line_start_ = 1;  // 1 until the line has a word
};

bool fault(const RunFile& file, std::uint64_t byte, const std::string& what) {
  complain("%s %s: byte %llu: %s", file.role, quote(file.path).c_str(), static_cast<unsigned long long>(byte),
           what.c_str());
  return false;
}

std::string too_large(std::uint64_t id, std::uint64_t words) {
  return "id " + std::to_string(id) + " is not below the vocabulary's " + std::to_string(words) + " words";
}

// ID text as the conversion writes it (id_text.h): for each id a space
// and its decimal digits, no leading zero, at most ten; a line feed for a
// line end. Read a block at a time; the digits at a block's end, with the
// space before them, wait for the next block while they could still be an
// id that goes on there, so that what is accepted and every fault's byte
// are the same wherever the blocks fall.
bool decode_text(const RunFile& file, const Words& words, TextWriter& text, const StopReason& stop) {
  constexpr std::size_t kMaxDigits = id_text::kMaxIdSize - 1;
  BlockReader reader(file);
  const std::uint64_t limit = words.size();
  std::string carry;
  std::string joined;
  std::string_view block;
  for (bool last = false; !last;) {
    if (!reader.next(block)) return false;
    if (stop.stopped()) break;
    last = block.empty();
    std::uint64_t base = reader.offset();
    if (!carry.empty()) {
      joined = carry;
      joined.append(block);
      base -= carry.size();
      block = joined;
      carry.clear();
    }
    std::size_t whole = block.size();
    if (!last) {
      // Digits past the most an id has are a fault whatever follows.
      std::size_t j = block.size();
      while (j > 0 && block[j - 1] >= '0' && block[j - 1] <= '9') --j;
      if (j > 0 && block[j - 1] == ' ') --j;
      if (block.size() - j <= kMaxDigits + 1) whole = j;
    }
    const char* const begin = block.data();
    const char* const end = begin + whole;
    for (const char* p = begin; p < end;) {
      const char c = *p;
      if (c == '\n') {
        text.line_end();
        ++p;
        continue;
      }
      if (c != ' ') {
        return fault(file, base + static_cast<std::uint64_t>(p - begin),
                     c >= '0' && c <= '9' ? "a digit without a space before it" : "not a space, a digit or a line feed");
      }
      const char* digits = ++p;
      std::uint64_t id = 0;
      while (p < end && *p >= '0' && *p <= '9' && p - digits <= static_cast<std::ptrdiff_t>(kMaxDigits)) {
        id = id * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
      }
      const auto at = base + static_cast<std::uint64_t>(digits - begin);
      if (p == digits) return fault(file, at, p == end && last ? "the file ends after a space" : "no id after a space");
      if (p - digits > static_cast<std::ptrdiff_t>(kMaxDigits)) {
        return fault(file, at, "an id of more than " + std::to_string(kMaxDigits) + " digits");
      }
      if (*digits == '0' && p - digits > 1) return fault(file, at, "an id with a leading zero");
      if (id >= limit) return fault(file, at, too_large(id, limit));
      text.word(id);
    }
    carry.assign(block.substr(whole));
  }
  return true;
}

// The entries of an offsets file, one at a time.
class OffsetsReader {
 public:
  // `declared`: the number of entries an .npy header gives, checked at the
  // end.
  OffsetsReader(const RunFile& file, std::uint64_t start, std::optional<std::uint64_t> declared)
      : file_(file), reader_(file, start), start_(start), declared_(declared) {}

  // The next entry into `entry`; false at the end, or on a fault, after a
  // message (failed()).
  bool next(std::uint64_t& entry) {
    while (at_ + 8 > block_.size()) {
      std::string rest(block_.substr(at_));
      if (!reader_.next(block_)) {
        failed_ = true;
        return false;
      }
      if (block_.empty()) {
        if (!rest.empty()) {
          failed_ = !fault(file_, base_ + at_,
                           "the file ends inside an entry: its size is not a whole number of 8-byte entries");
        } else if (declared_ && *declared_ != entries_) {
          failed_ = !fault(file_, start_,
                           "the header says " + std::to_string(*declared_) + " offsets, the file holds " +
                               std::to_string(entries_));
        }
        return false;
      }
      // An entry that straddles two blocks is joined.
      base_ = reader_.offset() - rest.size();
      joined_ = rest;
      joined_.append(block_);
      block_ = joined_;
      at_ = 0;
    }
    entry = load_u64(block_.data() + at_);
    entry_at_ = base_ + at_;
    at_ += 8;
    ++entries_;
    return true;
  }
  std::uint64_t entry_at() const { return entry_at_; }
  bool failed() const { return failed_; }

 private:
  const RunFile& file_;
  BlockReader reader_;
  std::string_view block_;
  std::string joined_;
  std::size_t at_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t entry_at_ = 0;
  std::uint64_t start_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t entries_ = 0;
  bool failed_ = false;
};

// Reads an .npy header at the start of `file`; fills the element width,
// the length and where the data begins.
bool read_npy_header(const RunFile& file, std::size_t& width, std::uint64_t& length, std::size_t& data_offset) {
  std::string head(64 * 1024, '\0');
  const ssize_t got = read_fully(file.fd, head.data(), head.size(), 0);
  if (got < 0) return read_error(file);
  head.resize(static_cast<std::size_t>(got));
  std::string why;
  if (!npy::parse_header(head, width, length, data_offset, why)) return fault(file, 0, why);
  if (::lseek(file.fd, static_cast<off_t>(data_offset), SEEK_SET) < 0) return read_error(file);
  return true;
}

// Binary ids of `width` bytes from `data_offset` on, with the line ends
// from `offsets`, if given. `declared`: the length an .npy header gives.
bool decode_binary(const RunFile& file, std::size_t width, std::uint64_t data_offset,
                   std::optional<std::uint64_t> declared, const Words& words, TextWriter& text,
                   const RunFile* offsets_file, OffsetsReader* offsets, const StopReason& stop) {
  if (file.is_regular()) {
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    const std::uint64_t data = size > data_offset ? size - data_offset : 0;
    if (data % width != 0) {
      return fault(file, size - data % width,
                   "a partial id at the end: the size is not a whole number of " + std::to_string(width) +
                       "-byte ids");
    }
    if (declared && *declared != data / width) {
      return fault(file, data_offset,
                   "the header says " + std::to_string(*declared) + " ids, the file holds " +
                       std::to_string(data / width));
    }
  }
  // The next line end: after `entry` ids.
  bool has_entry = false;
  std::uint64_t entry = 0;
  std::uint64_t previous = 0;
  const auto advance = [&]() {
    has_entry = offsets != nullptr && offsets->next(entry);
    if (offsets != nullptr && offsets->failed()) return false;
    if (has_entry && entry < previous) {
      return fault(*offsets_file, offsets->entry_at(),
                   "offset " + std::to_string(entry) + " is below the one before it, " + std::to_string(previous));
    }
    previous = entry;
    return true;
  };
  if (!advance()) return false;

  BlockReader reader(file, data_offset);
  const std::uint64_t limit = words.size();
  std::uint64_t index = 0;  // ids decoded so far
  std::string carry;        // the bytes of an id that straddles two blocks
  std::string_view block;
  for (;;) {
    if (!reader.next(block)) return false;
    if (block.empty() || stop.stopped()) break;
    std::string joined;
    std::uint64_t base = reader.offset();
    if (!carry.empty()) {
      joined = carry + std::string(block);
      base -= carry.size();
      block = joined;
      carry.clear();
    }
    const std::size_t whole = block.size() - block.size() % width;
    // The ids up to the next line end in one tight loop, of a width known
    // when it is compiled.
    const auto ids = [&](auto width_constant) {
      constexpr std::size_t kWidth = decltype(width_constant)::value;
      for (std::size_t i = 0; i < whole;) {
        while (has_entry && entry == index) {
          text.line_end();
          if (!advance()) return false;
        }
        std::uint64_t run = (whole - i) / kWidth;
        if (has_entry && entry - index < run) run = entry - index;
        const std::size_t stop_at = i + static_cast<std::size_t>(run) * kWidth;
        for (; i < stop_at; i += kWidth) {
          const std::uint32_t id = load_id(block.data() + i, kWidth);
          if (id >= limit) return fault(file, base + i, too_large(id, limit));
          text.word(id);
        }
        index += run;
      }
      return true;
    };
    const bool ok = width == 2 ? ids(std::integral_constant<std::size_t, 2>{})
                               : ids(std::integral_constant<std::size_t, 4>{});
    if (!ok) return false;
    carry.assign(block.substr(whole));
  }
  if (!carry.empty()) {
    return fault(file, reader.offset() - carry.size(),
                 "a partial id at the end: the size is not a whole number of " + std::to_string(width) + "-byte ids");
  }
  if (declared && *declared != index) {
    return fault(file, data_offset,
                 "the header says " + std::to_string(*declared) + " ids, the file holds " + std::to_string(index));
  }
  while (has_entry && entry == index) {
    text.line_end();
    if (!advance()) return false;
  }
  if (has_entry) {
    return fault(*offsets_file, offsets->entry_at(),
                 "offset " + std::to_string(entry) + " passes the end of the ID file's " + std::to_string(index) +
                     " ids");
  }
  return true;
}

}  // namespace

bool decode_ids(const RunFile& ids, IdFormat format, std::uint64_t data_offset,
                std::optional<std::uint64_t> declared, const RunFile* offsets_file, std::uint64_t offsets_offset,
                std::optional<std::uint64_t> declared_offsets, const Vocabulary& vocabulary, OutputFile& out,
                const StopReason& stop) {
  const Words words(vocabulary);
  TextWriter text(words, out);
  if (format == IdFormat::kText) return decode_text(ids, words, text, stop);
  std::optional<OffsetsReader> offsets;
  if (offsets_file != nullptr) offsets.emplace(*offsets_file, offsets_offset, declared_offsets);
  return decode_binary(ids, id_width(format), data_offset, declared, words, text, offsets_file,
                       offsets ? &*offsets : nullptr, stop);
}

int decode(const Options& options) {
  // The ID file is read as an input is, the vocabulary as a starting
  // vocabulary, and TEXT is written where an ID file would be.
  FileSet files({.input = options.ids,
                 .ids = options.text,
                 .vocabulary_in = options.vocabulary,
                 .decoding = true,
                 .offsets_in = options.offsets});
  if (!files.open(false)) return kExitFailure;
  RunFile& ids_file = files.input();
  RunFile& vocabulary_in = files.vocabulary_in();
  Vocabulary vocabulary;
  const VocabularyFileError error = load_vocabulary(
      vocabulary_in.fd, vocabulary, vocabulary_in.is_regular() ? static_cast<std::uint64_t>(vocabulary_in.st.st_size) : 0);
  if (error) {
    complain("%s %s: %s", vocabulary_in.role, quote(vocabulary_in.path).c_str(), error.describe().c_str());
    files.remove_created();
    return kExitFailure;
  }
  // .npy headers are read before the text is emptied.
  std::size_t width = id_width(options.ids_format);
  std::size_t data_offset = 0;
  std::optional<std::uint64_t> declared;
  std::size_t offsets_offset = 0;
  std::optional<std::uint64_t> declared_offsets;
  RunFile* offsets_file = options.offsets != nullptr ? &files.offsets_in() : nullptr;
  if (options.ids_format == IdFormat::kNpy) {
    std::uint64_t length = 0;
    if (!read_npy_header(ids_file, width, length, data_offset)) {
      files.remove_created();
      return kExitFailure;
    }
    if (width == 8) {
      fault(ids_file, 0, "ids of 8 bytes: wordids writes '<u4'");
      files.remove_created();
      return kExitFailure;
    }
    declared = length;
    if (offsets_file != nullptr) {
      std::size_t entry_width = 0;
      std::uint64_t entries = 0;
      if (!read_npy_header(*offsets_file, entry_width, entries, offsets_offset)) {
        files.remove_created();
        return kExitFailure;
      }
      if (entry_width != 8) {
        fault(*offsets_file, 0, "offsets must be '<u8'");
        files.remove_created();
        return kExitFailure;
      }
      declared_offsets = entries;
    }
  }
  if (!files.empty_outputs()) return kExitFailure;

  StopReason stop;
  OutputFile out(FileSet::release(files.output(FileSet::kIds)), &stop, FileSet::kIds);
  const bool ok = decode_ids(ids_file, width == 2 ? IdFormat::kU16 : options.ids_format, data_offset, declared,
                             offsets_file, offsets_offset, declared_offsets, vocabulary, out, stop);
  out.close();
  if (stop.stopped()) {
    const StopReason::State state = stop.state();
    const RunFile& output = files.output(FileSet::kIds);
    complain("error writing %s %s: %s", output.role, quote(output.path).c_str(), std::strerror(state.error));
    return kExitFailure;
  }
  return ok ? kExitSuccess : kExitFailure;
}

}  // namespace wordids
