#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wordids {

// JSON Lines as text: each line feed ends a record, a JSON object whose
// field KEY (a top-level name, or a JSON Pointer when it begins with '/')
// holds the record's text, a string (null or missing: an empty text). A
// record becomes its text, unescaped to UTF-8, each line feed in it made
// a space, followed by one line feed: one line of text a record, so that
// read with --lines it is one ID line. A line of JSON whitespace only is
// no record. Records come in as bytes in any pieces; each is parsed and
// checked whole (simdjson's DOM parser, which validates the document and
// its UTF-8) once its line feed, or the end of the file, has come.
class JsonRecords {
 public:
  // Where the key is: a name, or a JSON Pointer's tokens (RFC 6901).
  struct Key {
    std::string text;  // as given: a name, or a pointer beginning with '/'
    std::vector<std::string> path;  // the names to follow; one for a name
  };
  // `key` as given on the command line; false for a pointer that is not
  // one (a '~' not followed by 0 or 1).
  static bool parse_key(std::string_view key, Key& out);

  struct Rules {
    Key key;
    bool skip_bad = false;  // a bad record is skipped, not a failure
  };

  explicit JsonRecords(const Rules& rules);
  ~JsonRecords();
  JsonRecords(const JsonRecords&) = delete;
  JsonRecords& operator=(const JsonRecords&) = delete;

  // A new file begins: lines and bytes are counted from its start again.
  void start_file();

  // Takes `bytes` of the file; `out(text)` is called with the text of each
  // record whose line has ended (and, at `end`, of a last line without its
  // line feed); `out` returns false to stop. False when a bad record stops
  // the file (error() says why) or `out` did.
  template <class Out>
  bool take(std::string_view bytes, bool end, Out&& out) {
    while (!bytes.empty()) {
      const std::size_t feed = bytes.find('\n');
      if (feed == std::string_view::npos) {
        line_.append(bytes);
        break;
      }
      std::string_view line = bytes.substr(0, feed);
      if (!line_.empty()) {
        line_.append(line);
        line = line_;
      }
      const std::uint64_t length = line.size();
      if (!record(line, out)) return false;
      line_.clear();
      at_ += length + 1;
      ++line_number_;
      bytes.remove_prefix(feed + 1);
    }
    if (end && !line_.empty()) {
      const std::string_view line = line_;
      if (!record(line, out)) return false;
      at_ += line.size();
      ++line_number_;
      line_.clear();
    }
    return true;
  }

  // Why the last take() failed: "line 12 (byte 40211): field "text" is a
  // number, not a string".
  const std::string& error() const { return error_; }
  // Where the bad record begins in its file's text, and its line, from 1.
  std::uint64_t error_at() const { return error_at_; }
  // The records skipped as bad (with skip_bad), and the first one's line
  // and file (the number start_file() was called, from 1).
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t first_skipped_line() const { return first_skipped_line_; }
  std::size_t first_skipped_file() const { return first_skipped_file_; }

 private:
  // The text of one line's record, into text_; false with why set for a
  // bad record. Only JSON whitespace: no record (none set).
  bool text_of(std::string_view line, bool& none, std::string& why);

  template <class Out>
  bool record(std::string_view line, Out& out) {
    bool none = false;
    std::string why;
    if (!text_of(line, none, why)) {
      if (!rules_.skip_bad) {
        error_at_ = at_;
        error_ = "line " + std::to_string(line_number_ + 1) + " (byte " + std::to_string(at_) + "): " + why;
        return false;
      }
      if (skipped_++ == 0) {
        first_skipped_line_ = line_number_ + 1;
        first_skipped_file_ = files_;
      }
      return true;
    }
    if (none) return true;
    return out(std::string_view(text_));
  }

  Rules rules_;
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string line_;  // a line whose line feed has not come yet
  std::string text_;  // the record's text, as the stream gets it
  std::uint64_t at_ = 0;           // where the next line begins in the file
  std::uint64_t line_number_ = 0;  // the lines before it
  std::size_t files_ = 0;
  std::string error_;
  std::uint64_t error_at_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t first_skipped_line_ = 0;
  std::size_t first_skipped_file_ = 0;
};

}  // namespace wordids
