// Corpora as they come: many files through --files0-from, compressed ones
// through --decompress, and the per-file index (--file-offsets), through
// the wordids binary, against the naive model of the files' concatenation
// (each file that has bytes and does not end with a line feed given one).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "input/input_stream.h"
#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::ModelFormat;
using testing::ModelOptions;
using testing::naive_convert;
using testing::ProcessResult;
using testing::read_file;
using testing::run_shell;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// What the files read as, one after another.
std::string joined(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    text += file;
    if (!file.empty() && file.back() != '\n') text += '\n';
  }
  return text;
}

// The number of ids before each file's end: the model on each prefix of
// the files (their words are whole, so no id of a later file counts).
std::string model_file_offsets(const std::vector<std::string>& files, const ModelOptions& options) {
  std::string index;
  std::vector<std::string> prefix;
  ModelOptions u32 = options;
  u32.format = ModelFormat::kU32;
  for (const std::string& file : files) {
    prefix.push_back(file);
    const std::uint64_t ids = naive_convert(joined(prefix), u32).ids.size() / 4;
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(ids >> (8 * i));
    index.append(bytes, 8);
  }
  return index;
}

// The compressors, by the tools of their formats, and the names they give.
struct Compressor {
  const char* command;
  const char* suffix;
};
constexpr Compressor kCompressors[] = {
    {"gzip -c", ".gz"}, {"zstd -q -c", ".zst"}, {"xz -c", ".xz"}, {"bzip2 -c", ".bz2"}};

// Writes `files` into `dir` as f0, f1, ... (compressed with the tools in
// turn when `compress`, an empty file too), and the NUL-separated list of
// their names as `list`.
void write_files(const TempDir& dir, const std::vector<std::string>& files, bool compress) {
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = "f";
    name += std::to_string(i);
    write_file(dir / name, files[i]);
    if (compress) {
      const Compressor& with = kCompressors[i % 4];
      const std::string packed = name + with.suffix;
      ASSERT_EQ(run_shell(std::string(with.command) + " " + name + " > " + packed, dir.path()).exit_status, 0);
      name = packed;
    }
    list += name;
    list += '\0';
  }
  write_file(dir / "list", list);
}

TEST(InputFilesTest, ListsOfFilesMatchTheModelOfTheirConcatenation) {
  std::mt19937 random(31337);
  std::string zipf;
  while (zipf.size() < 300'000) {
    const unsigned rank = static_cast<unsigned>(random() % 300) * static_cast<unsigned>(random() % 300) / 300;
    zipf += 'w';
    zipf += std::to_string(rank);
    zipf += random() % 8 == 0 ? "\n" : " ";
  }
  // Boundaries of every kind: inside a word, after a CR, before an LF,
  // empty files (first, between, last), files without a final line feed,
  // a file of one digit-initial word, CR LF across two files.
  const std::vector<std::vector<std::string>> inputs = {
      {},
      {""},
      {"", "a", "", ""},
      {"hel", "lo world\n", "again"},
      {"a b\r", "\nc d\r\n", "e\r"},
      {"x\n", "\n", "\n\n", "y"},
      {"7up", "9", "a 1b\n"},
      {"one two", "two three\n", "", "three one"},
      {zipf.substr(0, 100'000), zipf.substr(100'000, 150'001), "", zipf.substr(250'001)},
  };
  struct Case {
    std::vector<std::string> options;
    ModelOptions model;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--lines", "--counts=counts"}, {.lines = true, .counts = true}},
      {{"--ids-format=u32", "--offsets=offsets"}, {.format = ModelFormat::kU32}},
      {{"--ids-format=npy", "--lines", "--offsets=offsets"}, {.lines = true, .format = ModelFormat::kNpy}},
      {{"--lines", "--order=count", "--document-counts=documents"},
       {.lines = true, .order_by_count = true, .document_counts = true}},
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string text = joined(inputs[i]);
    for (const bool compress : {false, true}) {
      TempDir dir;
      write_files(dir, inputs[i], compress);
      for (const Case& c : cases) {
        const testing::Conversion expected = naive_convert(text, c.model);
        const std::string expected_index = model_file_offsets(inputs[i], c.model);
        for (const char* threads : {"1", "3"}) {
          for (const bool from_stdin : {false, true}) {
            if (from_stdin && threads[0] == '3') continue;
            std::string trace = "input ";
            trace += std::to_string(i);
            trace += compress ? ", compressed" : "";
            trace += ", -T ";
            trace += threads;
            trace += from_stdin ? ", list on stdin " : " ";
            trace += ::testing::PrintToString(c.options);
            SCOPED_TRACE(trace);
            std::string script = from_stdin ? "\"$W\" --files0-from=- < list" : "\"$W\" --files0-from=list";
            script += " -T ";
            script += threads;
            script += " --file-offsets=index";
            if (c.model.format == ModelFormat::kNpy) script += ".npy";
            if (compress) script += " --decompress";
            for (const std::string& option : c.options) script += " " + option;
            script += " ids vocab";
            const ProcessResult result = run_shell(script, dir.path());
            ASSERT_EQ(result.exit_status, 0) << result.err;
            EXPECT_TRUE(read_file(dir / "ids") == expected.ids) << "ids";
            EXPECT_EQ(read_file(dir / "vocab"), expected.vocabulary);
            if (c.model.counts) {
              EXPECT_EQ(read_file(dir / "counts"), expected.counts);
            }
            if (c.model.document_counts) {
              EXPECT_EQ(read_file(dir / "documents"), expected.document_counts);
            }
            if (fs::exists(dir / "offsets")) {
              EXPECT_TRUE(read_file(dir / "offsets") == expected.offsets) << "offsets";
              fs::remove(dir / "offsets");
            }
            std::string index = c.model.format == ModelFormat::kNpy ? read_file(dir / "index.npy") : read_file(dir / "index");
            if (c.model.format == ModelFormat::kNpy) {
              ASSERT_GE(index.size(), 128u);
              EXPECT_NE(index.find("'descr': '<u8'"), std::string::npos);
              std::string shape = "'shape': (";
              shape += std::to_string(inputs[i].size());
              shape += ",)";
              EXPECT_NE(index.find(shape), std::string::npos)
                  << index.substr(0, 128);
              index.erase(0, 128);
            }
            EXPECT_TRUE(index == expected_index) << "file offsets";
          }
        }
      }
    }
  }
}

TEST(InputFilesTest, OneCompressedInputReadsAsItsText) {
  // Without a list, an inflated input is its text as it is (no line feed
  // added); members, frames and streams one after another; a plain input
  // with --decompress as it is; a compressed one without it, its bytes.
  TempDir dir;
  const std::string text = "the cat\r\nsat on\nthe mat";
  write_file(dir / "text", text);
  const testing::Conversion expected = naive_convert(text + " and again\n", {.lines = true});
  for (const Compressor& with : kCompressors) {
    SCOPED_TRACE(with.command);
    const std::string packed = std::string("text") + with.suffix;
    ASSERT_EQ(run_shell(std::string("{ ") + with.command + " text; printf ' and again\\n' | " + with.command +
                            "; } > " + packed,
                        dir.path())
                  .exit_status,
              0);
    for (const char* from : {"file", "pipe"}) {
      SCOPED_TRACE(from);
      for (const char* threads : {"1", "2"}) {
        const std::string input = std::string(from) == "file" ? packed : "- < " + packed;
        const ProcessResult result =
            run_shell(std::string("\"$W\" --decompress --lines -T ") + threads + " " + input + " ids vocab", dir.path());
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(dir / "ids"), expected.ids);
        EXPECT_EQ(read_file(dir / "vocab"), expected.vocabulary);
      }
    }
  }
  // A plain file is read as it is; a compressed one without --decompress
  // is the bytes it holds.
  ASSERT_EQ(run_shell("\"$W\" --decompress --file-offsets=index text ids vocab", dir.path()).exit_status, 0);
  EXPECT_EQ(read_file(dir / "ids"), naive_convert(text).ids);
  EXPECT_EQ(read_file(dir / "index"), std::string("\x06\0\0\0\0\0\0\0", 8));
  ASSERT_EQ(run_shell("\"$W\" text.gz ids vocab", dir.path()).exit_status, 0);
  EXPECT_EQ(read_file(dir / "ids"), naive_convert(read_file(dir / "text.gz")).ids);
}

TEST(InputFilesTest, ListsThatCannotBeReadChangeNothing) {
  // Every name is checked before an output is emptied: the outputs keep
  // what they held, the status is 1, and the message names each fault.
  TempDir dir;
  write_file(dir / "a", "a b\n");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string list;
    int status;
    std::vector<std::string> lines;  // after the first line of the message
  };
  const std::vector<Case> cases = {
      {std::string("a\0missing\0", 10), 1, {"Error opening Files", "cannot open input file 'missing': No such"}},
      {std::string("folder\0a", 8), 1, {"Error opening Files", "cannot open input file 'folder': Is a directory"}},
      {std::string("a\0ids\0", 6), 1, {"Error opening Files", "ID file 'ids' is the same file as input file 'ids'"}},
      {std::string("a\0\0a", 4), 1, {"Error opening Files", "file list 'list': name 2 is empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    write_file(dir / "list", c.list);
    write_file(dir / "ids", "kept");
    write_file(dir / "vocab", "kept too");
    const ProcessResult result = run_shell("\"$W\" --files0-from=list ids vocab", dir.path());
    EXPECT_EQ(result.exit_status, c.status);
    for (const std::string& line : c.lines) EXPECT_NE(result.err.find(line.substr(0, 40)), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), "kept");
    EXPECT_EQ(read_file(dir / "vocab"), "kept too");
  }
  // "-" in a list read from the standard input.
  write_file(dir / "list", std::string("a\0-\0", 4));
  ProcessResult result = run_shell("\"$W\" --files0-from=- ids vocab < list", dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("name 2 is '-'"), std::string::npos) << result.err;
  // The standard input under other names, as the list or in it: a pipe
  // read once, as the list, is known by what it is.
  for (const auto& [list, names] : {std::pair<const char*, std::string>{"/dev/stdin", std::string("a\0-\0", 4)},
                                    {"-", std::string("a\0/dev/stdin\0", 13)},
                                    {"/dev/stdin", std::string("/proc/self/fd/0\0", 16)}}) {
    SCOPED_TRACE(list + (" listing " + names));
    write_file(dir / "list", names);
    write_file(dir / "ids", "kept");
    result = run_shell(std::string("cat list | \"$W\" --files0-from=") + list + " ids vocab", dir.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("read as the list"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), "kept");
  }
  // An INPUT beside the list is a usage error.
  result = run_shell("\"$W\" --files0-from=list a ids vocab", dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("with --files0-from, give only ID_FILE and VOCABULARY_FILE"), std::string::npos);
  // A name with a line feed in it, and a last name without its NUL; "-"
  // in a list read from a file is the standard input.
  write_file(dir / "odd\nname", "c d");
  write_file(dir / "list", std::string("odd\nname\0-\0a", 12));
  result = run_shell("printf 'e' | \"$W\" --files0-from=list --lines ids vocab", dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ids"), naive_convert("c d\ne\na b\n", {.lines = true}).ids);
  // A run that stopped (a full disk) ends at once, not when a pipe in the
  // list, whose writer waits, ends: on one thread and two.
  write_file(dir / "list", std::string("-\0", 2));
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    result = run_shell(std::string("rm -f fifo; mkfifo fifo; (printf 'a b\\n'; exec sleep 30) > fifo & writer=$!; "
                                   "start=$(date +%s); \"$W\" -T ") +
                           threads +
                           " --files0-from=list /dev/full vocab < fifo; status=$?; "
                           "echo \"$status $(( $(date +%s) - start ))\"; kill $writer",
                       dir.path());
    int status = -1;
    int seconds = -1;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d", &status, &seconds), 2) << result.out << result.err;
    EXPECT_EQ(status, 1) << result.err;
    EXPECT_LT(seconds, 10) << "the run waited for the pipe's writer";
  }
  // A FIFO without a writer after a file: a run stopped by a full disk
  // ends all the same, and the file's ids reach a reader of the ID file
  // while the FIFO waits, on one thread and two.
  std::string large;
  while (large.size() < 1'700'000) large += "many words fill the first file\n";
  write_file(dir / "large", large);
  write_file(dir / "list", std::string("large\0fifo\0", 11));
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    result = run_shell(std::string("rm -f fifo; mkfifo fifo; timeout 20 \"$W\" -T ") + threads +
                           " --files0-from=list /dev/full vocab; echo \"status $?\"",
                       dir.path());
    EXPECT_NE(result.out.find("status 1"), std::string::npos) << result.out << result.err;
    write_file(dir / "first", "first file\n");
    write_file(dir / "list", std::string("first\0fifo\0", 11));
    result = run_shell(std::string("rm -f fifo out; mkfifo fifo out; \"$W\" -T ") + threads +
                           " --files0-from=list out vocab 2>/dev/null & run=$!; "
                           "timeout 10 head -c 5 out; echo \" status $?\"; kill $run; wait $run",
                       dir.path());
    EXPECT_EQ(result.out, " 0 1\n status 0\n") << result.err;
    write_file(dir / "list", std::string("large\0fifo\0", 11));
  }
  // A FIFO in the list whose writer already waits to open it: the names'
  // check does not open it (which would let the writer go on, and leave it
  // with no reader once closed); the run reads what it writes.
  write_file(dir / "list", std::string("fifo\0a\0", 7));
  result = run_shell(
      "rm -f fifo; mkfifo fifo; (printf 'x y' > fifo) & sleep 0.3; "
      "timeout 20 \"$W\" --files0-from=list --lines ids vocab",
      dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ids"), naive_convert("x y\na b\n", {.lines = true}).ids);
  // An empty list is an empty input.
  write_file(dir / "list", "");
  result = run_shell("\"$W\" --files0-from=list --file-offsets=index ids vocab", dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ids"), naive_convert("").ids);
  EXPECT_EQ(read_file(dir / "index"), "");
}

TEST(InputFilesTest, CorruptAndTruncatedFilesStopTheRunNamingTheFile) {
  // For each format: its bytes cut short, and with a byte changed in the
  // middle. Status 1, a message naming the file and a place in it; the ID
  // file holds the ids of whole words before the failure, cut short: a
  // prefix of the whole run's.
  std::mt19937 random(5);
  std::string text;
  while (text.size() < 400'000) {
    text += 'w';
    text += std::to_string(random() % 5000);
    text += random() % 10 == 0 ? "\n" : " ";
  }
  TempDir dir;
  write_file(dir / "good", "first file\n");
  write_file(dir / "text", text);
  const testing::Conversion whole = naive_convert(std::string("first file\n") + text, {.format = ModelFormat::kU32});
  for (const Compressor& with : kCompressors) {
    const std::string packed = std::string("text") + with.suffix;
    ASSERT_EQ(run_shell(std::string(with.command) + " text > " + packed, dir.path()).exit_status, 0);
    const std::string bytes = read_file(dir / packed);
    for (const bool truncated : {true, false}) {
      SCOPED_TRACE(std::string(with.suffix) + (truncated ? " truncated" : " corrupt"));
      std::string broken = bytes;
      if (truncated) {
        broken.resize(bytes.size() * 2 / 3);
      } else {
        broken[bytes.size() / 2] = static_cast<char>(broken[bytes.size() / 2] ^ 0x55);
      }
      std::string broken_name = "broken";
      broken_name += with.suffix;
      write_file(dir / broken_name, broken);
      std::string list("good\0", 5);
      list += broken_name;
      write_file(dir / "list", list);
      for (const char* threads : {"1", "2"}) {
        const ProcessResult result =
            run_shell(std::string("\"$W\" --files0-from=list --decompress --ids-format=u32 -T ") + threads +
                          " ids vocab",
                      dir.path());
        EXPECT_EQ(result.exit_status, 1);
        std::string name = "error reading input file '";
        name += broken_name;
        name += '\'';
        EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("at byte "), std::string::npos) << result.err;
        const std::string ids = read_file(dir / "ids");
        EXPECT_EQ(ids.size() % 4, 0u);
        EXPECT_GE(ids.size(), 8u);  // the first file's words
        // Cut short, the bytes before the cut are the text's; corrupt, a
        // gzip member or xz block gives bytes that its check, at its end,
        // finds wrong: the first file's ids are whole either way.
        const std::size_t sure = truncated ? ids.size() : 8;
        EXPECT_TRUE(whole.ids.compare(0, sure, ids, 0, sure) == 0) << "not a prefix of the whole run's ids";
        EXPECT_FALSE(fs::exists(dir / "vocab") && read_file(dir / "vocab").size() > 0) << "a vocabulary written";
      }
    }
  }
}


// `count` distinct words, w0 w1 ..., each followed by a space: more than
// u16 ids hold when `count` passes 65,536.
std::string numbered_words(int count) {
  std::string words;
  for (int i = 0; i < count; ++i) {
    words += 'w';
    words += std::to_string(i);
    words += ' ';
  }
  return words;
}

// What `command`, run in `dir`, writes to its standard output.
std::string read_file_of_command(const TempDir& dir, const std::string& command) {
  EXPECT_EQ(run_shell(command + " > command.out", dir.path()).exit_status, 0) << command;
  return read_file(dir / "command.out");
}

// A whole compressed text with bytes after it: what a file that lost a
// member, or had one cut into, or carries padding, looks like.
struct Trailer {
  const char* name;
  const char* suffix;   // the format it is for; "" for all
  std::string bytes;    // after the whole compressed text
  bool accepted;        // read as the text alone
};

TEST(InputFilesTest, BytesAfterTheLastMemberAreAFailureAtTheirFirstByte) {
  std::mt19937 random(8);
  std::string text;
  while (text.size() < 600'000) {
    text += 'w';
    text += std::to_string(random() % 50'000);
    text += random() % 10 == 0 ? "\n" : " ";
  }
  text += '\n';
  const testing::Conversion model = naive_convert(text, {.format = ModelFormat::kU32});
  const Trailer trailers[] = {
      {"junk", "", "these bytes are no compressed format\n", false},
      {"a member's first bytes", ".gz", std::string("\x1f\x8b\x08\x00", 4), false},
      {"zero padding", ".gz", std::string(1000, '\0'), true},
      {"junk after zero padding", ".gz", std::string(12, '\0') + "junk", false},
      {"stream padding", ".xz", std::string(8, '\0'), true},
      {"padding not of 4", ".xz", std::string(3, '\0'), false},
  };
  TempDir dir;
  write_file(dir / "text", text);
  for (const Compressor& with : kCompressors) {
    const std::string packed = read_file_of_command(dir, std::string(with.command) + " text");
    for (const Trailer& trailer : trailers) {
      if (*trailer.suffix != '\0' && std::string(trailer.suffix) != with.suffix) continue;
      SCOPED_TRACE(std::string(with.suffix) + ": " + trailer.name);
      write_file(dir / "input", packed + trailer.bytes);
      for (const char* threads : {"1", "2"}) {
        const ProcessResult result = run_shell(
            std::string("\"$W\" --decompress --ids-format=u32 -T ") + threads + " input ids vocab", dir.path());
        // The ids of the whole text either way: all of it was inflated.
        EXPECT_EQ(read_file(dir / "ids"), model.ids);
        if (trailer.accepted) {
          EXPECT_EQ(result.exit_status, 0) << result.err;
          continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        const std::size_t bad = packed.size() + (std::string(trailer.name) == "junk after zero padding" ? 12 : 0);
        const std::size_t at = std::string(trailer.name) == "padding not of 4" ? packed.size() + 3 : bad;
        EXPECT_NE(result.err.find("at byte " + std::to_string(at)), std::string::npos) << result.err;
      }
    }
  }
}

TEST(InputFilesTest, ZstdWithSkippableFramesAndBadChecksums) {
  std::string text;
  for (int i = 0; i < 200'000; ++i) {
    text += 'w';
    text += std::to_string(i * 7919 % 40'000);
    text += i % 9 == 0 ? '\n' : ' ';
  }
  text += '\n';
  const testing::Conversion model = naive_convert(text, {.format = ModelFormat::kU32});
  TempDir dir;
  write_file(dir / "text", text);
  // pzstd writes a skippable frame before every frame; one of our own,
  // with the last magic of the range, before zstd's frame too.
  const std::string pzstd = read_file_of_command(dir, "pzstd -q -c -p 2 text");
  const std::string zstd = read_file_of_command(dir, "zstd -q -c text");
  const std::string skippable = std::string("\x5f\x2a\x4d\x18\x03\x00\x00\x00xyz", 11) + zstd;
  for (const std::string& file : {pzstd, skippable}) {
    write_file(dir / "input", file);
    const ProcessResult result = run_shell("\"$W\" --decompress --ids-format=u32 input ids vocab", dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), model.ids);
  }
  // A frame whose checksum is wrong fails at its end, keeping the ids of
  // the blocks before its last (each block is checked as a whole; the
  // checksum covers the frame).
  std::string bad = zstd;
  bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 1);
  write_file(dir / "input", bad);
  const ProcessResult result = run_shell("\"$W\" --decompress --ids-format=u32 input ids vocab", dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("checksum"), std::string::npos) << result.err;
  const std::string ids = read_file(dir / "ids");
  EXPECT_GT(ids.size(), model.ids.size() / 2);
  EXPECT_EQ(model.ids.compare(0, ids.size(), ids), 0);
}


TEST(InputFilesTest, AListedFileThatShrinksIsAFailure) {
  // The second file is cut to 100,000 bytes by the first read past them:
  // status 1, the message of a lone input that shrank, and ids of the
  // words before the cut.
  TempDir dir;
  std::string big;
  while (big.size() < 300'000) big += "some words of a file that shrinks\n";
  write_file(dir / "a", "first file\n");
  write_file(dir / "big", big);
  write_file(dir / "list", std::string("a\0big\0", 6));
  const testing::Conversion whole = naive_convert("first file\n" + big, {.format = ModelFormat::kU32});
  const testing::Launch failing{WORDIDS_FAILING_READS_BINARY};
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    write_file(dir / "big", big);
    const ProcessResult result =
        // (The list through a pipe, which is never cut.)
        run_shell(std::string("cat list | WORDIDS_TEST_TRUNCATE_AT=100000 \"$W\" --files0-from=- --ids-format=u32 -T ") +
                      threads + " ids vocab",
                  dir.path(), failing);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("input file 'big' shrank while it was read: 100000 of " + std::to_string(big.size()) +
                              " bytes"),
              std::string::npos)
        << result.err;
    const std::string ids = read_file(dir / "ids");
    EXPECT_GE(ids.size(), 8u);
    EXPECT_EQ(whole.ids.compare(0, ids.size(), ids), 0) << "not a prefix of the whole run's ids";
  }
}

TEST(InputFilesTest, APieceOfAFileThatGotShorterIsAFailure) {
  // A byte range that the file no longer reaches: its bytes, then -1.
  TempDir dir;
  write_file(dir / "f", "0123456789");
  InputStream stream(std::vector<InputStream::Piece>{{dir / "f", 2, 20}}, false, false);
  std::string got;
  char buffer[64];
  ssize_t n = 0;
  while ((n = stream.read(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(got, "23456789");
  ASSERT_NE(stream.failure(), nullptr);
  EXPECT_EQ(stream.failure()->at, 10u);
  EXPECT_EQ(stream.failure()->why, "unexpected end of file");
}


TEST(InputFilesTest, AStopInsideAFileLeavesItOutOfTheIndex) {
  // The per-file index after a run that stops inside the second file
  // holds the first file only, on every path.
  TempDir dir;
  write_file(dir / "f1", "a\n");
  write_file(dir / "unknown", "b zz c\n");
  const std::string many = numbered_words(70'000);
  write_file(dir / "many", many + '\n');
  write_file(dir / "vocabulary", "a\nb\n");
  const std::string one_entry("\x01\0\0\0\0\0\0\0", 8);
  struct Case {
    const char* second;
    const char* options;
  };
  const Case cases[] = {
      {"unknown", "--vocabulary-in=vocabulary --frozen"},
      {"many", "--ids-format=u16"},
      {"many", "--ids-format=u16 --min-count=1 --order=count"},
  };
  for (const Case& c : cases) {
    std::string list = "f1";
    list += '\0';
    list += c.second;
    list += '\0';
    write_file(dir / "list", list);
    for (const char* threads : {"1", "2", "4"}) {
      SCOPED_TRACE(std::string(c.options) + " -T " + threads);
      const ProcessResult result = run_shell(std::string("\"$W\" ") + c.options + " -T " + threads +
                                                 " --files0-from=list --file-offsets=index ids vocab",
                                             dir.path());
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_EQ(read_file(dir / "index"), one_entry);
    }
  }
}


TEST(InputFilesTest, SmallCasesAtTheEdgesOfFilesAndFormats) {
  TempDir dir;
  // An empty file gets no line feed of its own: no empty ID line.
  write_file(dir / "empty", "");
  write_file(dir / "a", "a\n");
  write_file(dir / "list", std::string("empty\0a\0", 8));
  ProcessResult result = run_shell("\"$W\" --lines --files0-from=list ids vocab", dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ids"), naive_convert("a\n", {.lines = true}).ids);
  // bzip2's every block size, 1 to 9, is known by its first bytes.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "bzip words ";
  text += '\n';
  write_file(dir / "text", text);
  for (const char level : std::string("19")) {
    SCOPED_TRACE(std::string("bzip2 -") + level);
    ASSERT_EQ(run_shell(std::string("bzip2 -c -") + level + " text > text.bz2", dir.path()).exit_status, 0);
    result = run_shell("\"$W\" --decompress text.bz2 ids vocab", dir.path());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), naive_convert(text).ids);
  }
  // Each format cut short says so, at the byte where the cut member began
  // when none of it came out.
  for (const Compressor& with : kCompressors) {
    SCOPED_TRACE(with.suffix);
    const std::string packed = read_file_of_command(dir, std::string(with.command) + " text");
    write_file(dir / "cut", packed.substr(0, packed.size() - 5));
    result = run_shell("\"$W\" --decompress cut ids vocab", dir.path());
    EXPECT_EQ(result.exit_status, 1);
    const std::string format = std::string(with.suffix) == ".gz"    ? "gzip"
                               : std::string(with.suffix) == ".zst" ? "zstd"
                               : std::string(with.suffix) == ".xz"  ? "xz"
                                                                    : "bzip2";
    EXPECT_NE(result.err.find("truncated " + format + " data"), std::string::npos) << result.err;
  }
  // A lone input that stops (an id past u16) has no entry in the index.
  const std::string many = numbered_words(70'000);
  write_file(dir / "many", many);
  for (const char* threads : {"1", "2"}) {
    result = run_shell(std::string("\"$W\" -T ") + threads + " --ids-format=u16 --file-offsets=index many ids vocab",
                       dir.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_file(dir / "index"), "") << "-T " << threads;
  }
}

}  // namespace
}  // namespace wordids
