// The ID file's formats, the offsets file and decoding, through the wordids
// binary: every format against the naive model, the u16 limit, .npy files
// that NumPy opens, the round trip back to text, and every fault decoding
// can meet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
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
using testing::run_wordids;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

using testing::kThreadOptions;
using testing::with;

// Pairs the spelling that goes after --ids-format= with the model's enumerator, so one loop can
// drive both the binary and naive_convert. A row that pairs the wrong two would compare the binary
// with the bytes of another format.
struct Format {
  const char* name;
  ModelFormat model;
};
// The format sweep and the round trip loop over this table, so a row added here is tried by both.
// The round trip treats a row other than kText as binary and passes --offsets for it.
const Format kFormats[] = {
    {"text", ModelFormat::kText}, {"u16", ModelFormat::kU16}, {"u32", ModelFormat::kU32}, {"npy", ModelFormat::kNpy}};

// Draws each byte on its own, so the two bytes of the UTF-8 letter C3 A9 often come apart and the
// binary also meets bytes that are not valid UTF-8. A size of 0 draws nothing and gives an empty
// text.
std::string random_text(std::mt19937& random, std::size_t size) {
  // The length 14 keeps the final NUL in the alphabet; without it the constructor would stop there
  // and hold 13 bytes. The line feed stands twice, so it is drawn about 2 times in 14, which makes
  // short and empty lines common.
  static const std::string kBytes("ab cd\n\n\r\t7\xC3\xA9.\0", 14);
  std::string text(size, ' ');
  for (char& c : text) c = kBytes[random() % kBytes.size()];
  return text;
}

TEST(IdsFormatTest, EveryFormatAndItsOffsetsMatchTheNaiveModel) {
  // A fixed seed gives the same inputs on each run, so the round number in a failure message is
  // enough to get the input back.
  std::mt19937 random(1717);
  TempDir dir;
  for (int round = 0; round < 6; ++round) {
    // Round 0 is the empty input; later rounds have up to 299,999 bytes.
    const std::string input = random_text(random, round == 0 ? 0 : random() % 300000);
    write_file(dir / "input", input);
    // Odd rounds pass --lines, and the model is given the same flag, so both ways of treating
    // lines meet large inputs.
    const bool lines = round % 2 == 1;
    for (const Format& format : kFormats) {
      // Computed once per format, outside the loop over threads: each thread option has to give
      // these same bytes.
      const testing::Conversion expected = naive_convert(input, {.lines = lines, .format = format.model});
      for (const std::vector<std::string>& threads : kThreadOptions) {
        std::vector<std::string> options = threads;
        options.push_back(std::string("--ids-format=") + format.name);
        // The / binds tighter than the +, so the path is joined first and then appended to the
        // option's name.
        options.push_back("--offsets=" + dir / "offsets");
        if (lines) options.push_back("--lines");
        const ProcessResult result = run_wordids(with(options, {dir / "input", dir / "ids", dir / "vocab"}));
        // The output paths are the same for each run, so a run that left the tail of an earlier,
        // longer output behind would fail these comparisons. ASSERT ends the test at the first
        // difference, before the files are written over.
        ASSERT_EQ(result.exit_status, 0) << result.err;
        ASSERT_EQ(read_file(dir / "ids"), expected.ids) << format.name << ", round " << round;
        ASSERT_EQ(read_file(dir / "offsets"), expected.offsets) << format.name << ", round " << round;
        ASSERT_EQ(read_file(dir / "vocab"), expected.vocabulary);
      }
    }
  }
}

TEST(IdsFormatTest, AnIdPastU16StopsTheRunBeforeItsWord) {
  // 70,000 distinct words, each seen twice: word 65536 is the first id
  // that two bytes cannot hold.
  std::string input;
  std::size_t refused_at = 0;
  // Each pass adds a new word, w followed by i, and then repeats w followed by i / 2. The repeat
  // has been seen by then, as i / 2 is at most i, so it takes no new id and the new word of pass i
  // gets id i. For i = 7 the input gains "w7 w3 ", with ids 7 and 3.
  for (int i = 0; i < 70000; ++i) {
    // Taken before the word is appended, so it is the offset of the w in w65536, the byte the
    // message has to name.
    if (i == 65536) refused_at = input.size();
    input += 'w';
    input += std::to_string(i);
    // A line ends after each tenth new word, so the offsets file has entries to compare when the
    // run stops.
    input += i % 10 == 9 ? '\n' : ' ';
    input += 'w';
    input += std::to_string(i / 2);
    input += ' ';
  }
  TempDir dir;
  write_file(dir / "input", input);
  // 65536 words use up the ids 0 to 65535. The model stops at the word that would be the next new
  // one, as the binary should; repeats do not count against the limit.
  const testing::Conversion expected = naive_convert(input, {.format = ModelFormat::kU16, .max_words = 65536});
  // Checks the fixture itself: the model's own count of words has to stop at the byte noted while
  // the input was built.
  ASSERT_EQ(expected.refused_at, refused_at);
  for (const std::vector<std::string>& threads : kThreadOptions) {
    const ProcessResult result = run_wordids(
        with(threads, {"--ids-format=u16", "--offsets=" + dir / "offsets", dir / "input", dir / "ids", dir / "vocab"}));
    // The refusal is an error, yet what was converted before it stays: the ID file and the offsets
    // file are compared with the model's output up to that word.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "wordids: word 'w65536' at byte " + std::to_string(refused_at) + " of input file '" +
                              dir / "input" + "' would get id 65536: --ids-format=u16 holds ids up to 65535\n");
    EXPECT_EQ(read_file(dir / "ids"), expected.ids) << "exactly the ids before the word, never wrapped";
    EXPECT_EQ(read_file(dir / "offsets"), expected.offsets);
  }
  // A starting vocabulary too large for u16 is refused before anything is written.
  std::string large;
  // The words v0 to v65536 take ids 0 to 65536, just one more than two bytes can hold.
  for (int i = 0; i < 65537; ++i) {
    large += 'v';
    large += std::to_string(i);
    large += '\n';
  }
  write_file(dir / "large", large);
  // Known contents in the ID file show whether a refused run has touched it: opening it for
  // writing with truncation would already lose them.
  write_file(dir / "ids", "precious\n");
  const ProcessResult result =
      run_wordids({"--ids-format=u16", "--vocabulary-in=" + dir / "large", dir / "input", dir / "ids", dir / "vocab"});
  EXPECT_EQ(result.exit_status, 1);
  // The input is still the one with 70,000 words, which would be refused too. The count of 65537
  // in the message shows that the starting vocabulary was what stopped the run.
  EXPECT_NE(result.err.find("has 65537 words: --ids-format=u16 holds ids up to 65535"), std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(dir / "ids"), "precious\n");
}

TEST(IdsFormatTest, NpyIsRefusedWhereItsHeaderCannotBeWrittenAgain) {
  TempDir dir;
  write_file(dir / "input", "a b\n");
  write_file(dir / "ids.npy", "precious\n");
  // Here the ID file is a pipe, which cannot be sought back to its start. The shell reports the
  // status of the last command of a pipeline, so the refusal can be seen only on standard error.
  const ProcessResult piped = run_shell("\"$W\" --ids-format=npy input - vocab | cat", dir.path());
  EXPECT_EQ(piped.exit_status, 0) << "the status of cat";
  EXPECT_EQ(piped.err,
            "wordids: ID file '-' must be a regular file for --ids-format=npy, which writes its header again at the "
            "end\n");
  // The cat in the background gives the FIFO a reader, so opening it for writing need not block.
  // The ID file is a regular file here, which leaves the offsets file as the one at fault. The
  // echo turns the status of the run into output, since the script's own status is that of echo.
  const ProcessResult direct = run_shell(
      "mkfifo fifo; cat fifo > /dev/null & \"$W\" --ids-format=npy --offsets=fifo input ids.npy vocab; echo $?",
      dir.path());
  EXPECT_EQ(direct.out, "1\n");
  EXPECT_NE(direct.err.find("offsets file 'fifo' must be a regular file"), std::string::npos) << direct.err;
  EXPECT_EQ(read_file(dir / "ids.npy"), "precious\n");
  // The piped run named the same vocabulary file, so this checks that neither refused run left one
  // behind.
  EXPECT_FALSE(fs::exists(dir / "vocab"));
  // The output is a regular file this time, but >> opens it with O_APPEND, and such writes go to
  // the end whatever the position. A header written again would land after the ids, so being a
  // regular file is not enough.
  const ProcessResult appended = run_shell("\"$W\" --ids-format=npy input - vocab >> ids.npy; echo $?", dir.path());
  EXPECT_EQ(appended.out, "1\n") << "an appending descriptor cannot write at the start";
  EXPECT_EQ(read_file(dir / "ids.npy"), "precious\n");
  // On standard output redirected to a file, the header goes where the file began.
  const ProcessResult redirected = run_shell("\"$W\" --ids-format=npy input - vocab > out.npy", dir.path());
  EXPECT_EQ(redirected.exit_status, 0) << redirected.err;
  // The whole file is compared, so a header put in the wrong place or left unfinished shows up as
  // well as wrong ids.
  EXPECT_EQ(read_file(dir / "out.npy"), naive_convert("a b\n", {.format = ModelFormat::kNpy}).ids);
}

// numpy, from Debian's python3-numpy, which the test command installs.
bool have_numpy() { return run_shell("/usr/bin/python3 -c 'import numpy'", "/").exit_status == 0; }

TEST(IdsFormatTest, NumPyOpensTheNpyFilesAndTheRawOnes) {
  // NumPy is a tool of the test and not of the binary, so a machine without it skips the test
  // instead of failing it.
  if (!have_numpy()) GTEST_SKIP() << "numpy is missing";
  TempDir dir;
  write_file(dir / "corpus.txt", "the cat sat\non the mat\n\nthe end");
  for (const std::vector<std::string>& threads : kThreadOptions) {
    ASSERT_EQ(run_wordids(with(threads, {"--ids-format=npy", "--offsets=" + dir / "corpus.offsets.npy",
                                         dir / "corpus.txt", dir / "corpus.npy", dir / "corpus.vocab"}))
                  .exit_status,
              0);
    // The same text again as raw u32, with raw offsets, so that the script can compare the plain
    // files with the .npy ones value by value.
    ASSERT_EQ(run_wordids(with(threads, {"--ids-format=u32", "--offsets=" + dir / "corpus.offsets",
                                         dir / "corpus.txt", dir / "corpus.u32", dir / "corpus.vocab"}))
                  .exit_status,
              0);
    // The script reads the raw files as little-endian, '<u4' and '<u8', and compares them with the
    // arrays whose type comes from the .npy header. Its last statement cuts out the second line
    // with two neighbouring offsets, the way a user of the files would.
    const ProcessResult result = run_shell(
        "/usr/bin/python3 -c \""
        "import numpy as np\n"
        "ids = np.load('corpus.npy', mmap_mode='r')\n"
        "ends = np.load('corpus.offsets.npy', mmap_mode='r')\n"
        "raw = np.memmap('corpus.u32', dtype='<u4', mode='r')\n"
        "raw_ends = np.fromfile('corpus.offsets', dtype='<u8')\n"
        "vocab = open('corpus.vocab').read().split('\\n')[:-1]\n"
        "print(ids.dtype, ids.shape, list(ids), list(ends), (raw == ids).all(), (raw_ends == ends).all())\n"
        "print(' '.join(vocab[i] for i in ids[ends[0]:ends[1]]))\n"
        "\"",
        dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The eight words get ids 0 1 2, 3 0 4 and 0 5. The offsets count the ids up to each line end,
    // 3 and 6. The blank line adds no entry without --lines, and "the end" has none because no
    // line feed follows it. ids[3:6] is 3 0 4, which is "on the mat".
    EXPECT_EQ(result.out, "uint32 (8,) [0, 1, 2, 3, 0, 4, 0, 5] [3, 6] True True\non the mat\n");
  }
}

TEST(DecodeTest, TheRoundTripGivesTheSameIdsAndVocabularyInEveryFormat) {
  // Decoding, then converting the text with --lines, writes the text ID
  // file and the vocabulary of the first run again.
  std::mt19937 random(4242);
  TempDir dir;
  for (int round = 0; round < 8; ++round) {
    const std::string input = random_text(random, random() % 200000);
    write_file(dir / "input", input);
    const bool lines = round % 2 == 0;
    // Left in the model's default text format whatever format the loop is at, because the last
    // conversion of each pass names no --ids-format. One expectation so serves all the formats.
    const testing::Conversion expected = naive_convert(input, {.lines = lines});
    for (const Format& format : kFormats) {
      for (const std::vector<std::string>& threads : kThreadOptions) {
        std::vector<std::string> options = threads;
        options.push_back(std::string("--ids-format=") + format.name);
        if (lines) options.push_back("--lines");
        std::vector<std::string> decode = threads;
        decode.push_back("--decode");
        decode.push_back(std::string("--ids-format=") + format.name);
        // A text ID file carries its own line ends. The binary formats hold nothing but ids, so
        // their lines come back only if the same offsets file is written by the first run and read
        // by the decoding one.
        if (format.model != ModelFormat::kText) {
          options.push_back("--offsets=" + dir / "offsets");
          decode.push_back("--offsets=" + dir / "offsets");
        }
        ASSERT_EQ(run_wordids(with(options, {dir / "input", dir / "ids", dir / "vocab"})).exit_status, 0);
        const ProcessResult decoded = run_wordids(with(decode, {dir / "ids", dir / "vocab", dir / "text"}));
        ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
        const std::string ids = read_file(dir / "ids");
        const std::string offsets = format.model == ModelFormat::kText ? "" : read_file(dir / "offsets");
        // The expected text is made from the files just written, not from the input, as the exact
        // white space of the input cannot be recovered from ids.
        ASSERT_EQ(read_file(dir / "text"),
                  testing::naive_decode(ids, format.model, testing::lines_of(expected.vocabulary), offsets))
            << format.name << ", round " << round;
        // --lines is passed here in odd rounds too, where the first run went without it. New names
        // for the outputs keep the second conversion from passing on files left by the first.
        ASSERT_EQ(run_wordids({"--lines", dir / "text", dir / "ids2", dir / "vocab2"}).exit_status, 0);
        ASSERT_EQ(read_file(dir / "ids2"), expected.ids) << format.name << ", round " << round;
        ASSERT_EQ(read_file(dir / "vocab2"), expected.vocabulary);
      }
    }
  }
}

TEST(DecodeTest, BinaryIdsWithoutOffsetsAreOneLine) {
  TempDir dir;
  write_file(dir / "input", "the cat\nsat\n");
  // No --offsets is given here, so the line end after "cat" is recorded nowhere.
  ASSERT_EQ(run_wordids({"--ids-format=u16", dir / "input", dir / "ids", dir / "vocab"}).exit_status, 0);
  const ProcessResult result = run_wordids({"--decode", "--ids-format=u16", dir / "ids", dir / "vocab", "-"});
  EXPECT_EQ(result.exit_status, 0);
  // Three ids come back as one line joined by single spaces, and no line feed is added at the end:
  // a line end is written only where something records one.
  EXPECT_EQ(result.out, "the cat sat");
}

TEST(DecodeTest, EveryFaultStopsTheRunNamingTheFileAndTheByte) {
  const std::string vocabulary = "a\nb\nc\n";
  std::string u32_ids;
  // Each id becomes four little-endian bytes. The braces build the string from single characters,
  // so its NULs are kept. The result is the ids 0 1 2 1 in 16 bytes, which is why a fifth id or a
  // stray byte is reported at byte 16.
  for (const char id : {'\0', '\1', '\2', '\1'}) u32_ids += std::string{id, '\0', '\0', '\0'};
  std::string offsets;
  // One raw offset: eight bytes, lowest first, made by shifts so that the byte order of the host
  // does not matter. entry(258) starts with 02 01.
  const auto entry = [](std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes;
  };
  // The ids and offsets are written to disk exactly as given, and the message has to match the
  // run's whole standard error, so each row should hold one fault that is met first.
  struct Case {
    const char* name;
    std::string format;
    std::string ids;
    std::string offsets;  // none when empty
    std::string message;  // after "wordids: "
  };
  // "a b c" has three ids, so this header promises three; cutting at 128 drops the ids themselves.
  // Rows that add 12 bytes of u32_ids agree with it, and the row that adds 8 is one id short.
  const std::string npy_header =
      naive_convert("a b c", {.format = ModelFormat::kNpy}).ids.substr(0, 128);
  // The header of an .npy offsets file of `n` entries, as wordids writes it.
  const auto npy_offsets = [](int n) {
    std::string input;
    for (int i = 0; i < n; ++i) input += "a\n";
    return naive_convert(input, {.format = ModelFormat::kNpy}).offsets.substr(0, 128);
  };
  // Text faults point at the first byte of the bad part: in " 0 1\n 3\n" the 3 is at byte 6, after
  // its space at 5. A digit count over ten is refused before the value matters, while 2147483648,
  // with ten digits, is compared with the vocabulary. Replacing '<u4' by another three characters
  // keeps the header's length. The row with 8-byte ids adds 8 + 16 = 24 bytes, three such ids, so
  // its size agrees with the header and the element type is the fault.
  const Case cases[] = {
      {"an id past the vocabulary", "text", " 0 1\n 3\n", "", "ID file 'ids': byte 6: id 3 is not below the vocabulary's 3 words"},
      {"a large id", "text", " 0 99999999999999999999999", "", "ID file 'ids': byte 3: an id of more than 10 digits"},
      {"eleven zeros", "text", " 0 00000000000", "", "ID file 'ids': byte 3: an id of more than 10 digits"},
      {"a leading zero", "text", " 0 01", "", "ID file 'ids': byte 3: an id with a leading zero"},
      {"ten digits past the vocabulary", "text", " 1 2147483648", "", "ID file 'ids': byte 3: id 2147483648 is not below the vocabulary's 3 words"},
      {"a letter", "text", " 0 x", "", "ID file 'ids': byte 3: no id after a space"},
      {"two spaces", "text", " 0  1", "", "ID file 'ids': byte 3: no id after a space"},
      {"a digit without a space", "text", "0 1", "", "ID file 'ids': byte 0: a digit without a space before it"},
      {"a tab", "text", " 0\t1", "", "ID file 'ids': byte 2: not a space, a digit or a line feed"},
      {"a CR LF", "text", " 0\r\n", "", "ID file 'ids': byte 2: not a space, a digit or a line feed"},
      {"a space at the end", "text", " 0 1 ", "", "ID file 'ids': byte 5: the file ends after a space"},
      {"a partial u32", "u32", u32_ids + "\x01", "", "ID file 'ids': byte 16: a partial id at the end: the size is not a whole number of 4-byte ids"},
      {"a partial u16", "u16", std::string("\x01\x00\x02", 3), "", "ID file 'ids': byte 2: a partial id at the end: the size is not a whole number of 2-byte ids"},
      {"a u32 past the vocabulary", "u32", u32_ids + std::string("\x03\x00\x00\x00", 4), "", "ID file 'ids': byte 16: id 3 is not below the vocabulary's 3 words"},
      {"offsets that decrease", "u32", u32_ids, entry(2) + entry(1), "offsets file 'offsets': byte 8: offset 1 is below the one before it, 2"},
      {"offsets past the end", "u32", u32_ids, entry(2) + entry(5), "offsets file 'offsets': byte 8: offset 5 passes the end of the ID file's 4 ids"},
      {"a partial offset", "u32", u32_ids, entry(2) + "\x01", "offsets file 'offsets': byte 8: the file ends inside an entry: its size is not a whole number of 8-byte entries"},
      {"no .npy header", "npy", u32_ids, "", "ID file 'ids': byte 0: not a NumPy .npy file"},
      {"a .npy of other values", "npy", std::string(npy_header).replace(npy_header.find("<u4"), 3, "<f4"), "", "ID file 'ids': byte 0: a .npy element type other than '<u2', '<u4' or '<u8'"},
      {"a .npy shorter than its header says", "npy", npy_header + u32_ids.substr(0, 8), "", "ID file 'ids': byte 128: the header says 3 ids, the file holds 2"},
      {"a .npy of 8-byte ids", "npy", std::string(npy_header).replace(npy_header.find("<u4"), 3, "<u8") + u32_ids.substr(0, 8) + std::string(16, '\0'), "", "ID file 'ids': byte 0: ids of 8 bytes: wordids writes '<u4'"},
      {"a .npy offsets file longer than its header says", "npy", npy_header + u32_ids.substr(0, 12), npy_offsets(1) + entry(1) + entry(2) + entry(3), "offsets file 'offsets': byte 128: the header says 1 offsets, the file holds 3"},
      {"a .npy offsets file shorter than its header says", "npy", npy_header + u32_ids.substr(0, 12), npy_offsets(3) + entry(1), "offsets file 'offsets': byte 128: the header says 3 offsets, the file holds 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "ids", c.ids);
    write_file(dir / "vocab", vocabulary);
    std::vector<std::string> args = {"--decode", "--ids-format=" + c.format};
    // An empty string leaves the option out, so these rows cannot express an offsets file that
    // exists and is empty.
    if (!c.offsets.empty()) {
      write_file(dir / "offsets", c.offsets);
      args.push_back("--offsets=offsets");
    }
    args.insert(args.end(), {"ids", "vocab", "text"});
    // Run inside the directory with relative names, so the messages say 'ids' and 'offsets' and
    // can be written out in the table.
    const ProcessResult result = run_wordids(args, {.directory = dir.path()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "wordids: " + c.message + "\n");
  }
}

TEST(DecodeTest, IdTextIsReadTheSameWhereverItsBlocksFall) {
  // A record that is no id (a space and 60 zeros), and a good id, at the
  // start of the file and where a block of the reader ends inside them:
  // the same verdict, at the same byte from the record.
  TempDir dir;
  write_file(dir / "vocab", "a\nb\n");
  // The fillers move the record around the 1 MiB mark. With 2^20 - 1 only the first space lies
  // before it. With 2^20 - 11 the zeros start at 2^20 - 8, so just eight of them lie before it,
  // within the ten digits allowed, and the verdict needs the count carried across. With 2^20 - 40
  // there are 37 before it. The last filler starts the record exactly at 2 MiB.
  for (const std::size_t filler : {std::size_t{0}, (std::size_t{1} << 20) - 40, (std::size_t{1} << 20) - 1,
                                   (std::size_t{1} << 20) - 11, std::size_t{2} << 20}) {
    SCOPED_TRACE(filler);
    std::string ids(filler, '\n');
    write_file(dir / "ids", ids + " 1 " + std::string(60, '0') + "\n");
    const ProcessResult bad = run_wordids({"--decode", "ids", "vocab", "text"}, {.directory = dir.path()});
    EXPECT_EQ(bad.exit_status, 1);
    // The record is a space, a 1, a space and then the zeros, so the bad id starts 3 bytes after
    // the filler. Its message names that first digit, not the eleventh one or the start of a
    // block.
    EXPECT_EQ(bad.err, "wordids: ID file 'ids': byte " + std::to_string(filler + 3) + ": an id of more than 10 digits\n");
    write_file(dir / "ids", ids + " 1 0\n");
    const ProcessResult good = run_wordids({"--decode", "ids", "vocab", "-"}, {.directory = dir.path()});
    EXPECT_EQ(good.exit_status, 0) << good.err;
    // Each line feed of the filler is an empty line and comes back as one, so the text is the
    // filler followed by the words of ids 1 and 0.
    EXPECT_EQ(good.out, ids + "b a\n");
  }
}

TEST(DecodeTest, BinaryIdsTakeEveryLineEndOfTheirOffsets) {
  // Offsets that end, or begin, with several equal entries: a line end
  // each, also after the last id; and a version 2.0 .npy header (a 4-byte
  // length at byte 8, the dict from byte 12).
  TempDir dir;
  write_file(dir / "vocab", "a\nb\nc\n");
  std::string u32;
  for (const char id : {'\0', '\1', '\2'}) u32 += std::string{id, '\0', '\0', '\0'};
  const auto entries = [](std::vector<std::uint64_t> values) {
    std::string bytes;
    for (const std::uint64_t v : values) {
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
    }
    return bytes;
  };
  write_file(dir / "ids", u32);
  // Six entries give six line ends. The two 0s are empty lines, 2 ends "a b", the first 3 ends
  // "c", and the other two 3s are empty lines after the last id.
  write_file(dir / "offsets", entries({0, 0, 2, 3, 3, 3}));
  const ProcessResult result =
      run_wordids({"--decode", "--ids-format=u32", "--offsets=offsets", "ids", "vocab", "-"}, {.directory = dir.path()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "\n\na b\nc\n\n\n");

  std::string dict = "{'descr': '<u4', 'fortran_order': False, 'shape': (3,), }";
  // Pads so that 12 bytes of preamble, the dict and its line feed fill a multiple of 64. The dict
  // has 57 bytes: 12 + 57 + 1 = 70, which is 6 past 64, so 58 spaces bring the total to 128.
  dict.append(64 - (12 + dict.size() + 1) % 64, ' ');
  dict += '\n';
  // Taken after the padding and the line feed, as the length counts both: 116 here. A reader finds
  // the first id at 12 plus this number.
  const std::uint32_t length = static_cast<std::uint32_t>(dict.size());
  // The explicit 8 keeps the zero of the minor version, where a plain literal would end one byte
  // early.
  std::string v2("\x93NUMPY\x02\x00", 8);
  for (int i = 0; i < 4; ++i) v2 += static_cast<char>(length >> (8 * i));
  write_file(dir / "ids.npy", v2 + dict + u32);
  const ProcessResult npy = run_wordids({"--decode", "--ids-format=npy", "ids.npy", "vocab", "-"}, {.directory = dir.path()});
  EXPECT_EQ(npy.exit_status, 0) << npy.err;
  EXPECT_EQ(npy.out, "a b c");
}

TEST(DecodeTest, TheTextIsRefusedWhenItIsAnotherFileOfTheRun) {
  TempDir dir;
  write_file(dir / "ids", " 0 1\n");
  write_file(dir / "vocab", "a\nb\n");
  // Eight zero bytes are one valid entry, offset 0, so the offsets file itself gives no cause for
  // a refusal.
  write_file(dir / "offsets", std::string(8, '\0'));
  for (const std::string text : {"ids", "vocab", "offsets"}) {
    // The ID file holds text while the option says u32, and its 5 bytes are no whole number of
    // ids. The message about the same file therefore also shows that the paths are compared before
    // the contents are judged.
    const ProcessResult result = run_wordids({"--decode", "--ids-format=u32", "--offsets=offsets", "ids", "vocab", text},
                                             {.directory = dir.path()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("text file '" + text + "' is the same file as"), std::string::npos) << result.err;
  }
  EXPECT_EQ(read_file(dir / "ids"), " 0 1\n");
  EXPECT_EQ(read_file(dir / "vocab"), "a\nb\n");
}

}  // namespace
}  // namespace wordids
