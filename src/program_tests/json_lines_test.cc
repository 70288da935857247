// JSON Lines through the wordids binary (--json-key), against a model: a
// naive JSON decoder of the tests' own turns the records into the text
// they stand for (each record's text, its line feeds made spaces, and a
// line feed), which the naive model of the conversion converts with
// --lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::ModelFormat;
using testing::naive_convert;
using testing::ProcessResult;
using testing::read_file;
using testing::run_shell;
using testing::TempDir;
using testing::write_file;

// A deliberately plain JSON decoder (RFC 8259): what a record's key holds.
// Throws a std::string saying why a document is not JSON.
class NaiveJson {
 public:
  // A parsed JSON value. Objects and arrays share `members`, so `kind` must be checked before it
  // is read: an array's elements are found by position, since their names are all empty. Numbers
  // and booleans keep only their kind, because a record's key has to hold a string or null.
  struct Value {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    std::string text;                                     // a string's bytes
    std::vector<std::pair<std::string, Value>> members;  // an object's, or an array's (names empty)
  };

  // Reads exactly one value, with whitespace allowed on both sides. The end check is what refuses
  // `{"text": "a"} {}`: the first object parses well, but `at_` then stands on the second brace.
  static Value parse(std::string_view document) {
    NaiveJson json(document);
    json.space();
    Value value = json.value();
    json.space();
    if (json.at_ != document.size()) throw std::string("bytes after the value");
    return value;
  }

 private:
  explicit NaiveJson(std::string_view text) : text_(text) {}

  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }
  // Gives a NUL at the end of the text, so callers can compare without a bounds check. A real NUL
  // byte looks the same, which does no harm: no caller accepts one, so both end in a throw.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) throw std::string("expected ") + c;
    ++at_;
  }
  // Compares only the word's own length. In `truex` the word is taken, and the `x` is then refused
  // by whoever expects a comma, a closing bracket or the end.
  void word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) throw std::string("a bad literal");
    at_ += w.size();
  }

  // Recursive descent: on entry `at_` is on the value's first byte, and on return just past its
  // last one. Whitespace is the caller's task on either side, hence the `space()` calls around
  // each recursion.
  Value value() {
    Value v;
    switch (peek()) {
      case '{': {
        v.kind = Value::kObject;
        ++at_;
        space();
        if (peek() == '}') {
          ++at_;
          return v;
        }
        // The empty object is handled above because this loop always needs a name. After a comma
        // it goes back to `string()`, so a trailing comma as in `{"text": "a", }` fails at the
        // brace, where a quote is expected.
        for (;;) {
          space();
          std::string name = string();
          space();
          expect(':');
          space();
          // A repeated name is kept as a second member, in document order. `model_text` relies on
          // that order to let the last one win.
          v.members.emplace_back(std::move(name), value());
          space();
          if (peek() == ',') {
            ++at_;
            continue;
          }
          expect('}');
          return v;
        }
      }
      case '[': {
        v.kind = Value::kArray;
        ++at_;
        space();
        if (peek() == ']') {
          ++at_;
          return v;
        }
        // As with objects, a comma must be followed by another value, so `[1, ]` fails when
        // `value()` meets the bracket.
        for (;;) {
          space();
          v.members.emplace_back(std::string(), value());
          space();
          if (peek() == ',') {
            ++at_;
            continue;
          }
          expect(']');
          return v;
        }
      }
      case '"':
        v.kind = Value::kString;
        v.text = string();
        return v;
      case 't':
        word("true");
        v.kind = Value::kBool;
        return v;
      case 'f':
        word("false");
        v.kind = Value::kBool;
        return v;
      case 'n':
        word("null");
        return v;
      // Any other first byte is tried as a number, so a stray character, or nothing at all, is
      // reported as a bad number.
      default:
        number();
        v.kind = Value::kNumber;
        return v;
    }
  }

  void digits() {
    if (peek() < '0' || peek() > '9') throw std::string("a bad number");
    while (peek() >= '0' && peek() <= '9') ++at_;
  }
  void number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone: of `01` only the `0` is read, and the `1` left over makes the
    // caller fail. `-0` is accepted.
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
  }

  // Reads exactly four hex digits of either case, the highest first. `at_` may step past the end
  // on a cut-off escape, but the NUL from `peek()` is no digit, so the throw comes before `at_` is
  // used again.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      ++at_;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else throw std::string("a bad \\u escape");
    }
    return v;
  }
  // Appends a code point as UTF-8, six bits to each continuation byte. For 0xE9: 0xC0 | 3 gives C3
  // and 0x80 | 0x29 gives A9. Surrogates are not checked here; `string()` has joined or refused
  // them before the call.
  static void utf8(unsigned c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // One UTF-8 character as it stands, checked.
  void raw_character(std::string& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char b = byte(at_);
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // continuation byte standing first, or one such as FF, gives 0 and is refused. The length must
    // be checked against the text before the loop below reads on.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || at_ + n > text_.size()) throw std::string("bad UTF-8");
    unsigned c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
      if ((byte(at_ + i) >> 6) != 2) throw std::string("bad UTF-8");
      c = (c << 6) | (byte(at_ + i) & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. This refuses overlong forms: C0 AF
    // decodes to 0x2F, which is below the 0x80 that two bytes require.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw std::string("bad UTF-8");
    out.append(text_.substr(at_, n));
    at_ += n;
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) throw std::string("an unended string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      // Only raw control bytes are refused; the same characters written as escapes are good. The
      // cast matters where char is signed: bytes of 0x80 and above would be negative there and
      // count as control bytes.
      if (static_cast<unsigned char>(c) < 0x20) throw std::string("a control byte in a string");
      if (c != '\\') {
        raw_character(out);
        continue;
      }
      ++at_;
      // If the text ends right after the backslash, `e` is NUL and falls to the default case,
      // which throws.
      const char e = peek();
      ++at_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xDC00 && u <= 0xDFFF) throw std::string("a lone surrogate");
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (peek() != '\\') throw std::string("a lone surrogate");
            ++at_;
            if (peek() != 'u') throw std::string("a lone surrogate");
            ++at_;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw std::string("a lone surrogate");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(u, out);
          break;
        }
        default:
          throw std::string("a bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The text the model gives records: for each line a record (JSON
// whitespace alone: none), the string at `path` (a name's last member),
// line feeds made spaces, and a line feed. nullopt for a bad record, or
// with `skip`, the bad ones left out.
std::optional<std::string> model_text(std::string_view lines, const std::vector<std::string>& path, bool skip) {
  std::string text;
  while (!lines.empty()) {
    const std::size_t feed = lines.find('\n');
    // Without a further line feed `feed` is npos and the rest of the text is the line, so a last
    // record needs no line feed of its own.
    const std::string_view line = lines.substr(0, feed);
    lines.remove_prefix(feed == std::string_view::npos ? lines.size() : feed + 1);
    // CR counts as whitespace here, so an empty line ending in CR LF is no record either. On a
    // line with a record the CR stays, and `parse` passes over it as trailing space.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    try {
      NaiveJson::Value value = NaiveJson::parse(line);
      if (value.kind != NaiveJson::Value::kObject) throw std::string("not an object");
      bool missing = false;
      // Walks down one level for each name. A name that leads nowhere, also because the value
      // there is a string or a number, makes the key missing. That is not an error: the record
      // then stands for an empty line.
      for (const std::string& name : path) {
        const NaiveJson::Value* next = nullptr;
        if (value.kind == NaiveJson::Value::kObject) {
          // No break on a match: going through all members leaves `next` on the last one of that
          // name.
          for (const auto& [member, v] : value.members) {
            if (member == name) next = &v;
          }
        } else if (value.kind == NaiveJson::Value::kArray && !name.empty() &&
                   name.find_first_not_of("0123456789") == std::string::npos && (name == "0" || name[0] != '0') &&
                   std::stoul(name) < value.members.size()) {
          // An array index has to be plain decimal without leading zeros, so `1` finds the second
          // element while `01` finds none. The digit check comes before `std::stoul`, which would
          // throw on a name that does not start as a number.
          next = &value.members[std::stoul(name)].second;
        }
        if (next == nullptr) {
          missing = true;
          break;
        }
        // `next` points into `value` itself, so assigning from it directly would destroy the
        // source during the assignment. The copy is taken first.
        const NaiveJson::Value copy = *next;
        value = copy;
      }
      // Null passes, and its empty `text` gives the same empty line as a missing key. Any other
      // kind makes the record bad.
      if (!missing && value.kind != NaiveJson::Value::kNull && value.kind != NaiveJson::Value::kString) {
        throw std::string("not a string");
      }
      std::string record = missing ? std::string() : value.text;
      // A line feed inside the string would split the record into two lines, and so into two
      // documents under --lines. `two\nthree` must stay the one line `two three`.
      for (char& c : record) {
        if (c == '\n') c = ' ';
      }
      // Appended only once the whole record has proved good, so a skipped record leaves nothing
      // behind, not even an empty line.
      text += record;
      text += '\n';
    } catch (const std::string&) {
      if (!skip) return std::nullopt;
    }
  }
  return text;
}

// The strings one after another (GCC's -Wrestrict misreads some chains of
// std::string +).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// A string as JSON writes it, with every kind of escape.
std::string quoted(std::string_view text) {
  // Escapes the slash too, though JSON does not require it, so that reading `\/` is covered. Bytes
  // from 0x20 up are copied unchanged, so UTF-8 in the argument must already be valid.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '/': out += "\\/"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

struct RecordCase {
  const char* name;
  std::string lines;
};

std::vector<RecordCase> record_cases() {
  // One record of 180,000 words, a little over a megabyte, drawn from 5,000 distinct words. Each
  // seventh separator is the escape `\n`, not a raw line feed, which would end the record.
  std::string large = "{\"id\": 1, \"text\": \"";
  for (int i = 0; i < 180'000; ++i) large += cat({"w", std::to_string(i % 5000), i % 7 == 0 ? "\\n" : " "});
  large += "\"}\n";
  std::string tiny;
  for (int i = 0; i < 20'000; ++i) tiny += cat({"{\"text\":\"t", std::to_string(i % 300), "\"}\n"});
  return {
      {"escapes of every kind",
       "{\"text\": " + quoted("a \"quoted\" back\\slash/slash\ttab\nline\rcr") + "}\n" +
           "{\"text\": \"\\u00e9t\\u00C9 \\u4e2d \\ud83d\\ude00 \\b\\f end\"}\n"},
      {"a NUL escape", "{\"text\": \"a\\u0000b c\"}\n"},
      {"a text of separators", "{\"text\": \" \\t\\n\\r \\n\"}\n{\"text\": \"x\"}\n"},
      {"empty, missing and null", "{\"text\": \"\"}\n{\"id\": 3}\n{\"text\": null}\n{\"text\": \"after\"}\n"},
      {"CR LF, blank lines, no last line feed", "{\"text\": \"a b\"}\r\n\r\n  \n\t\n{\"text\": \"c 7d e\"}"},
      {"a key twice: the last", "{\"text\": \"first\", \"text\": \"second\"}\n"},
      {"digits and UTF-8 as they are", "{\"text\": \"7up x9 caf\xc3\xa9 na\xc3\xafve 3\"}\n"},
      {"nested and other fields", "{\"meta\": {\"a/b\": {\"x~y\": \"deep words\"}, \"list\": [\"zero\", \"one\"]}, "
                                  "\"text\": \"top\", \"n\": [1, 2.5e3, -0, true, false, null, {}]}\n"},
      {"a record larger than a block and a chunk", large},
      {"many tiny records", tiny},
  };
}

// The double quotes let the shell expand `$W`, while the single quotes keep the key as it is, so a
// key must not contain a single quote. `more` is left unquoted to carry options, file names and
// redirections.
std::string run_args(const std::string& key, const std::string& more) {
  return "\"$W\" --json-key='" + key + "' " + more;
}

TEST(JsonLinesTest, RecordsConvertAsTheTextTheyHold) {
  TempDir dir;
  // Each key as given to the program, with the path the model follows. A key starting with a slash
  // is a JSON Pointer, where `~1` stands for a slash and `~0` for a tilde. The model gets the
  // names already decoded, so the program's own decoding is put to the test.
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"text", {"text"}}, {"/meta/a~1b/x~0y", {"meta", "a/b", "x~y"}}, {"/meta/list/1", {"meta", "list", "1"}}};
  for (const RecordCase& c : record_cases()) {
    // Each key runs on each case. For most cases the two /meta keys are missing from the records,
    // which checks that such records still give their empty lines.
    for (const auto& [key, path] : keys) {
      SCOPED_TRACE(std::string(c.name) + ", key " + key);
      const std::optional<std::string> text = model_text(c.lines, path, false);
      ASSERT_TRUE(text) << "the fixture's records are good JSON";
      write_file(dir / "input.jsonl", c.lines);
      // Converted once for all thread counts: the ids, offsets and vocabulary must be the same
      // bytes however many threads run.
      const testing::Conversion model = naive_convert(*text, {.lines = true, .format = ModelFormat::kU32});
      for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(std::string("-T ") + threads);
        const ProcessResult result = run_shell(
            run_args(key, std::string("--ids-format=u32 --offsets=offsets -T ") + threads + " input.jsonl ids vocab"),
            dir.path());
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(dir / "ids"), model.ids);
        EXPECT_EQ(read_file(dir / "offsets"), model.offsets);
        EXPECT_EQ(read_file(dir / "vocab"), model.vocabulary);
      }
    }
  }
}

TEST(JsonLinesTest, ListsCompressedFilesPipesAndVocabulariesByCount) {
  // Three files, one compressed with each tool, one empty, through a list
  // and through a pipe: the joined text of their records, the per-file
  // index counting each; and --lines changes nothing.
  TempDir dir;
  // The second file is empty and the third has no last line feed. Its record must still end there,
  // so that `four one` does not run into the next file's first record.
  const std::vector<std::string> files = {"{\"text\": \"one two\"}\n{\"text\": \"two\\nthree\"}\n", "",
                                          "{\"text\": \"four one\"}", "{\"id\": 9}\n{\"text\": \"five\"}\r\n"};
  std::string joined;
  std::string list;
  // Paired with `files` by position, so both lists need the same length. All the outputs are named
  // `.z`, so the suffix does not tell one format from another.
  const char* tools[] = {"gzip -c", "zstd -q -c", "xz -c", "bzip2 -c"};
  std::vector<std::uint64_t> index;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = cat({"f", std::to_string(i)});
    write_file(dir / name, files[i]);
    ASSERT_EQ(run_shell(std::string(tools[i]) + " " + name + " > " + name + ".z", dir.path()).exit_status, 0);
    list += name + ".z";
    // Each name ends with a NUL, as --files0-from expects. It is added as a char because the
    // literal "\0" would be taken as an empty C string and add nothing.
    list += '\0';
    joined += *model_text(files[i], {"text"}, false);
    // The number of ids up to the end of this file, not within it: everything joined so far is
    // converted again, and each u32 id takes 4 bytes. The empty file therefore repeats the entry
    // before it.
    index.push_back(naive_convert(joined, {.lines = true, .format = ModelFormat::kU32}).ids.size() / 4);
  }
  write_file(dir / "list", list);
  std::string index_bytes;
  for (const std::uint64_t n : index) {
    // Each entry is written as eight bytes, the lowest first: 258 becomes 02 01 and six zeros.
    for (int b = 0; b < 8; ++b) index_bytes += static_cast<char>(n >> (8 * b));
  }
  const testing::Conversion model = naive_convert(joined, {.lines = true, .format = ModelFormat::kU32});
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    ProcessResult result = run_shell(run_args("text", std::string("--decompress --lines --ids-format=u32 -T ") +
                                                          threads + " --file-offsets=index --files0-from=list ids vocab"),
                                     dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), model.ids);
    EXPECT_EQ(read_file(dir / "vocab"), model.vocabulary);
    EXPECT_EQ(read_file(dir / "index"), index_bytes);
    // One compressed file through a pipe.
    result = run_shell(run_args("text", std::string("--decompress -T ") + threads + " - ids vocab < f0.z"), dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Neither side names an ids format here, so the program's default is compared with the
    // model's.
    EXPECT_EQ(read_file(dir / "ids"), naive_convert(*model_text(files[0], {"text"}, false), {.lines = true}).ids);
    // By count, with the document counts: a record is a document.
    result = run_shell(run_args("text", std::string("--decompress --order=count --min-count=2 -T ") + threads +
                                            " --document-counts=documents --files0-from=list ids vocab"),
                       dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Of the words in the joined records only `one` and `two` occur twice, each in two different
    // records; the other three fall below the minimum of 2.
    const testing::Conversion counted =
        naive_convert(joined, {.lines = true, .min_count = 2, .order_by_count = true, .document_counts = true});
    EXPECT_EQ(read_file(dir / "ids"), counted.ids);
    EXPECT_EQ(read_file(dir / "vocab"), counted.vocabulary);
    EXPECT_EQ(read_file(dir / "documents"), counted.document_counts);
  }
}

TEST(JsonLinesTest, BadRecordsStopTheRunOrAreSkipped) {
  TempDir dir;
  const std::string good = "{\"text\": \"good words\"}\n";
  // A record that must be refused. `why` is left empty where only the line and byte in the message
  // are checked, not the reason.
  struct Bad {
    std::string line;
    const char* why;  // what the message says after the line and byte
  };
  const Bad bads[] = {
      {"{\"text\": 12}", "field \"text\" is a number, not a string"},
      {"{\"text\": [\"a\"]}", "field \"text\" is an array, not a string"},
      {"[\"text\"]", "a record must be a JSON object, not an array"},
      {"\"text\"", "a record must be a JSON object, not a string"},
      {"{\"text\": \"unended}", "not a JSON document"},
      {"{\"text\": \"a\", }", "not a JSON document"},
      {"{\"text\": \"a\"} {}", "not a JSON document"},
      {"{\"text\": \"bad \xff byte\"}", "not a JSON document"},
      {"{\"text\": \"lone \\ud800 half\"}", ""},
      {"{\"text\": \"lone \\udc00 low\"}", ""},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.line);
    // The model has to refuse the line as well; otherwise the skipping run below would be compared
    // with text that still holds the record.
    ASSERT_FALSE(model_text(bad.line + "\n", {"text"}, false)) << "the model takes it";
    const std::string lines = good + "\n" + bad.line + "\n" + good;
    write_file(dir / "input.jsonl", lines);
    for (const char* threads : {"1", "2"}) {
      SCOPED_TRACE(std::string("-T ") + threads);
      ProcessResult result =
          run_shell(run_args("text", std::string("-T ") + threads + " input.jsonl ids vocab"), dir.path());
      EXPECT_EQ(result.exit_status, 1);
      const std::string where =
          "wordids: input file 'input.jsonl': line 3 (byte " + std::to_string(good.size() + 1) + "): " + bad.why;
      EXPECT_EQ(result.err.substr(0, where.size()), where) << result.err;
      // The ids of the record before the bad one are still written when the run stops, but none
      // from the good record after it.
      EXPECT_EQ(read_file(dir / "ids"), naive_convert(*model_text(good, {"text"}, false), {.lines = true}).ids);
      EXPECT_EQ(read_file(dir / "vocab"), "") << "a failed run writes no vocabulary";
      result = run_shell(run_args("text", std::string("--skip-bad-records --verbose -T ") + threads +
                                              " input.jsonl ids vocab"),
                         dir.path());
      EXPECT_EQ(result.exit_status, 0) << result.err;
      // With skipping, both good records are converted. The count of 1 in the message below also
      // shows that the blank line is not taken for a bad record.
      EXPECT_EQ(read_file(dir / "ids"), naive_convert(*model_text(lines, {"text"}, true), {.lines = true}).ids);
      EXPECT_NE(result.err.find("skipped 1 bad records, the first at line 3 of input file 'input.jsonl'"),
                std::string::npos)
          << result.err;
    }
  }
  // Usage errors.
  ProcessResult result = run_shell("\"$W\" --skip-bad-records input.jsonl ids vocab", dir.path());
  // Usage errors exit with 2, unlike the 1 for a bad record in the input.
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("option '--skip-bad-records' needs '--json-key'"), std::string::npos) << result.err;
  // In a JSON Pointer a tilde may only be followed by 0 or 1, so `~2` makes the key itself
  // invalid.
  result = run_shell("\"$W\" --json-key=/a~2 input.jsonl ids vocab", dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("invalid --json-key '/a~2'"), std::string::npos) << result.err;
}

TEST(JsonLinesTest, RandomRecordsMatchTheModel) {
  // Records made of random escapes, words and separators, some bad.
  std::mt19937 random(21);
  const char* parts[] = {"a",      "b",   " ",  "\\n", "\\t", "\\u0041", "\\ud83d\\ude00", "7", "\\\"",
                         "\\\\",   "\\/", "\\r", "\\u0000", "\xc3\xa9", "\\uzz", "\\ud800", "\"", "\x01"};
  TempDir dir;
  for (int round = 0; round < 30; ++round) {
    std::string lines;
    for (int r = 0; r < 40; ++r) {
      std::string text;
      // Takes 0 to 11 pieces. The fixed seed and plain remainders, rather than a library
      // distribution, give the same records on every run, so a failure can be repeated.
      for (auto p = random() % 12; p > 0; --p) text += parts[random() % (sizeof parts / sizeof *parts)];
      // About one record in five has no text key at all. It is good and gives an empty line,
      // whereas a spoiled record gives no line; the two must not be confused.
      lines += random() % 5 == 0 ? cat({"{\"id\": ", std::to_string(r), "}"}) : cat({"{\"text\": \"", text, "\"}"});
      lines += random() % 4 == 0 ? "\r\n" : "\n";
    }
    write_file(dir / "input.jsonl", lines);
    // With skipping on, bad records are left out rather than ending the model's run, so there is a
    // text to compare for each round.
    const std::optional<std::string> text = model_text(lines, {"text"}, true);
    ASSERT_TRUE(text);
    const ProcessResult result = run_shell("\"$W\" --json-key=text --skip-bad-records input.jsonl ids vocab", dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), naive_convert(*text, {.lines = true}).ids) << lines;
    EXPECT_EQ(read_file(dir / "vocab"), naive_convert(*text, {.lines = true}).vocabulary) << lines;
  }
}

}  // namespace
}  // namespace wordids
