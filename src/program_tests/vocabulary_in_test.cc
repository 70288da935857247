// The vocabulary options through the wordids binary: a vocabulary to start
// from, its checks, the replacement of the vocabulary file that is also the
// starting one, and the frozen vocabulary's unknown words.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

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

// Put into output files before a run that must fail early. Finding it afterwards shows that the
// run neither emptied nor wrote them, which an empty or missing file could not show.
const std::string kPrecious = "precious\n";

// Each vocabulary is refused with the number of its first bad line, or with both lines of a
// repeated word. The offsets file is the one output not made beforehand, so the test covers both
// existing outputs and new ones.
TEST(VocabularyInTest, BadVocabulariesAreRefusedBeforeAnyOutputIsTouched) {
  struct Case {
    const char* name;
    std::string vocabulary;
    std::string reason;  // after "initial vocabulary file '...': "
  };
  // A carriage return is accepted only right before a line feed, so "b\r" at the end of the file
  // is refused, while "a\r\n" and "a\n" count as the same word. The case with a NUL passes its
  // length, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"an empty line", "a\n\nb\n", "line 2 is empty"},
      {"an empty first line", "\n", "line 1 is empty"},
      {"an empty last line before its CR LF", "a\r\n\r\n", "line 2 is empty"},
      {"a space", "a\nb c\n", "line 2 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a tab", "a\tb\n", "line 1 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a vertical tab", "a\vb", "line 1 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a form feed", "x\ny\na\fb\n", "line 3 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a NUL", std::string("a\0b\n", 4), "line 1 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a lone carriage return", "a\rb\n", "line 1 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a carriage return at the end", "a\nb\r", "line 2 holds a space, tab, vertical tab, form feed, NUL or carriage return"},
      {"a word twice", "a\nb\nc\nb\n", "lines 2 and 4 hold the same word"},
      {"a word twice, once with CR LF", "a\r\nb\na\n", "lines 1 and 3 hold the same word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& threads : kThreadOptions) {
      // A new directory for each run, because the check that no offsets file is left behind needs
      // one where none was ever made.
      TempDir dir;
      write_file(dir / "input", "some words\n");
      write_file(dir / "base", c.vocabulary);
      for (const char* output : {"ids", "vocab", "counts"}) write_file(dir / output, kPrecious);
      const ProcessResult result = run_wordids(
          with(threads, {"--vocabulary-in=" + dir / "base", "--counts=" + dir / "counts", "--offsets=" + dir / "offsets",
                         dir / "input", dir / "ids", dir / "vocab"}));
      EXPECT_EQ(result.exit_status, 1);
      // The slash binds tighter than the plus, so dir / "base" is joined into a path first and the
      // rest of the message is put around it.
      EXPECT_EQ(result.err, "wordids: initial vocabulary file '" + dir / "base" + "': " + c.reason + "\n");
      for (const char* output : {"ids", "vocab", "counts"}) EXPECT_EQ(read_file(dir / output), kPrecious) << output;
      EXPECT_FALSE(fs::exists(dir / "offsets")) << "an output the run would have made is not left behind";
      EXPECT_EQ(read_file(dir / "base"), c.vocabulary);
    }
  }
}

// Each line is 19 characters and a line feed, so the file is 65,536 * 20 = 1,310,720 bytes. Word
// 52,428 starts at byte 1,048,560 and lies across the 1 MiB mark; if it were split or lost there,
// the vocabulary would differ and later ids would shift.
TEST(VocabularyInTest, ABlockOfWordsAndTheU16LimitExactly) {
  // 65,536 words of 20 bytes, more than the loader's 1 MiB block: every
  // word is read, and u16 takes exactly that many; one more is refused.
  TempDir dir;
  std::string base;
  std::string input;
  for (int i = 0; i < 65536; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "word-%014d", i);
    base += word;
    base += '\n';
    // Takes 16 words spread evenly over the vocabulary, from 4,095 to the very last, 65,535, so
    // ids on both sides of the block boundary and the largest u16 id are looked up.
    if (i % 4096 == 4095) input += std::string(word) + ' ';
  }
  // Guards the premise of the test: with shorter words the file would fit in one block and the
  // boundary would go untested.
  ASSERT_GT(base.size(), std::size_t{1} << 20);
  input += "word-00000000000000\n";
  write_file(dir / "input", input);
  write_file(dir / "base", base);
  for (const std::vector<std::string>& threads : kThreadOptions) {
    const ProcessResult fits = run_wordids(with(threads, {"--ids-format=u16", "--vocabulary-in=" + dir / "base",
                                                          dir / "input", dir / "ids", dir / "vocab"}));
    EXPECT_EQ(fits.exit_status, 0) << fits.err;
    // Every input word is already in the starting vocabulary, so the output must be that file byte
    // for byte.
    EXPECT_EQ(read_file(dir / "vocab"), base);
    std::string expected;
    // The ids are laid out by hand with the low byte first: 4,095 becomes FF 0F and 65,535 becomes
    // FF FF. The braces build a string of exactly these two characters.
    for (int i = 4095; i < 65536; i += 4096) expected += std::string{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)};
    // The input ends with the first word of the vocabulary, whose id 0 is two zero bytes. Line
    // ends add nothing to this format.
    expected += std::string(2, '\0');
    EXPECT_EQ(read_file(dir / "ids"), expected);
  }
  write_file(dir / "base", base + "one-more\n");
  // The extra word does not occur in the input, so what is refused is the size of the vocabulary
  // and not an id that was about to be written.
  const ProcessResult refused =
      run_wordids({"--ids-format=u16", "--vocabulary-in=" + dir / "base", dir / "input", dir / "ids", dir / "vocab"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "wordids: initial vocabulary file '" + dir / "base" +
                             "' has 65537 words: --ids-format=u16 holds ids up to 65535\n");
}

// The input has five tokens, of which "dog" is three, hence 3 of 5 and 60.00%. Counting distinct
// unknown words would give one, and counting only those that leave an id would give none when they
// are dropped.
TEST(VocabularyInTest, VerboseCountsEveryTokenOfAnUnknownWord) {
  // A missing word met three times, replaced or dropped: three unknown
  // tokens, on every path.
  TempDir dir;
  write_file(dir / "base", "<unk>\nthe\n");
  write_file(dir / "input", "the dog the dog\ndog\n");
  for (const char* unknown : {"--unknown=<unk>", "--unknown=drop"}) {
    for (const std::vector<std::string>& threads : kThreadOptions) {
      SCOPED_TRACE(unknown);
      const ProcessResult result =
          run_wordids(with(threads, {"--verbose", "--no-progress", "--vocabulary-in=" + dir / "base", "--frozen",
                                     unknown, dir / "input", dir / "ids", dir / "vocab"}));
      EXPECT_EQ(result.exit_status, 0) << result.err;
      // The line is searched for within the error output, so other verbose lines around it do not
      // matter.
      EXPECT_NE(result.err.find("wordids: 3 of 5 words not in the vocabulary (60.00%)\n"), std::string::npos)
          << result.err;
    }
  }
}

TEST(VocabularyInTest, GoodVocabulariesAreReadWhateverTheirLineEnds) {
  // CR LF line ends, a last line without one, a word that begins with a
  // digit (kept with its id, never matched), and the empty vocabulary.
  struct Case {
    std::string vocabulary;
    // The words as the model is to start from them, with line ends already taken off. They are
    // listed by hand so that the binary's reading of the file is checked against something other
    // than itself.
    std::vector<std::string> words;
  };
  // The last case holds non-ASCII letters and the control characters 01 and 1A: a word may hold
  // any bytes but those the loader names in its refusal.
  const Case cases[] = {
      {"", {}},
      {"the\r\ncat\r\n", {"the", "cat"}},
      {"the\ncat", {"the", "cat"}},
      {"7up\nthe\n", {"7up", "the"}},
      {"\xC3\xA9t\xC3\xA9\n\x01\x1A\n", {"\xC3\xA9t\xC3\xA9", "\x01\x1A"}},
  };
  // The input mixes words that some of the vocabularies hold with "dog", which none does. The
  // vocabulary is not frozen, so missing words are added after the starting ones.
  const std::string input = "the dog 7up \xC3\xA9t\xC3\xA9 cat\nthe\r\n";
  for (const Case& c : cases) {
    for (const std::vector<std::string>& threads : kThreadOptions) {
      TempDir dir;
      write_file(dir / "input", input);
      write_file(dir / "base", c.vocabulary);
      const ProcessResult result = run_wordids(
          with(threads, {"--vocabulary-in=" + dir / "base", "--counts=" + dir / "counts", dir / "input",
                         dir / "ids", dir / "vocab"}));
      EXPECT_EQ(result.exit_status, 0) << result.err;
      const testing::Conversion expected = naive_convert(input, {.counts = true, .initial = c.words});
      EXPECT_EQ(read_file(dir / "ids"), expected.ids);
      EXPECT_EQ(read_file(dir / "vocab"), expected.vocabulary);
      EXPECT_EQ(read_file(dir / "counts"), expected.counts);
    }
  }
}

// With <pad> as 0 and <unk> as 1, the training words are numbered from 2: the, cat, sat, on, mat.
// In the validation text "the" and "sat" keep 2 and 4, and "dog" becomes 1.
TEST(VocabularyInTest, TrainValidationAndTestShareTheirIds) {
  // The recipe of the README: the training split builds the vocabulary,
  // the others are converted with it frozen, their unknown words <unk>.
  TempDir dir;
  write_file(dir / "train.txt", "the cat sat\non the mat\n");
  write_file(dir / "valid.txt", "the dog sat\n");
  write_file(dir / "base.vocab", "<pad>\n<unk>\n");
  for (const std::vector<std::string>& threads : kThreadOptions) {
    // The second conversion reads the vocabulary this one writes, so nothing after a failure here
    // would mean anything.
    ASSERT_EQ(run_wordids(with(threads, {"--vocabulary-in=" + dir / "base.vocab", dir / "train.txt",
                                         dir / "train.ids", dir / "train.vocab"}))
                  .exit_status,
              0);
    EXPECT_EQ(read_file(dir / "train.ids"), " 2 3 4\n 5 2 6\n");
    EXPECT_EQ(read_file(dir / "train.vocab"), "<pad>\n<unk>\nthe\ncat\nsat\non\nmat\n");
    const ProcessResult valid =
        run_wordids(with(threads, {"--vocabulary-in=" + dir / "train.vocab", "--frozen", "--unknown=<unk>",
                                   "--verbose", "--no-progress", dir / "valid.txt", dir / "valid.ids", dir / "valid.vocab"}));
    EXPECT_EQ(valid.exit_status, 0) << valid.err;
    EXPECT_EQ(read_file(dir / "valid.ids"), " 2 1 4\n");
    // A frozen run still writes the vocabulary file it is given, and the words in it must be those
    // it started from, without "dog".
    EXPECT_EQ(read_file(dir / "valid.vocab"), read_file(dir / "train.vocab"));
    EXPECT_NE(valid.err.find("wordids: 1 of 3 words not in the vocabulary (33.33%)\n"), std::string::npos)
        << valid.err;
  }
}

TEST(VocabularyInTest, TheUnknownWordStopsTheRunWhereOneThreadWould) {
  // Many chunks before the unknown word, and repeats of known words after.
  std::string input;
  // Both pieces are four bytes long, so the unknown word starts at byte 800,000, counted from
  // zero. The last piece is "b a ", which puts it in the middle of a line that has known words
  // before it.
  for (int i = 0; i < 200000; ++i) input += i % 7 == 0 ? "a b\n" : "b a ";
  const std::size_t unknown_at = input.size();
  input += "zebra a b\na";
  TempDir dir;
  write_file(dir / "input", input);
  write_file(dir / "base", "a\nb\n");
  const testing::Conversion expected = naive_convert(input, {.initial = std::vector<std::string>{"a", "b"}, .frozen = true});
  // Ties the model's position to the one worked out while building the text, so the message
  // checked below rests on two independent counts.
  ASSERT_EQ(expected.refused_at, unknown_at);
  // The files are filled or written over on each pass, so the run with four threads is held to the
  // same ids, position and message as the one without the option.
  for (const std::vector<std::string>& threads : {std::vector<std::string>{}, std::vector<std::string>{"-T", "4"}}) {
    write_file(dir / "vocab", kPrecious);
    const ProcessResult result =
        run_wordids(with(threads, {"--vocabulary-in=" + dir / "base", "--frozen", "--unknown=error", dir / "input",
                                   dir / "ids", dir / "vocab"}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "wordids: word 'zebra' at byte " + std::to_string(unknown_at) + " of input file '" +
                              dir / "input" + "' is not in initial vocabulary file '" + dir / "base" + "'\n");
    EXPECT_EQ(read_file(dir / "ids"), expected.ids) << "exactly the ids before the unknown word";
    // The old contents are gone although the run failed, because the unknown word turns up only
    // during conversion, after the outputs were opened.
    EXPECT_EQ(read_file(dir / "vocab"), "") << "a failed run writes no vocabulary";

    // Standard input that is the same text after a header line the shell
    // has read: bytes are counted from where it stood.
    write_file(dir / "with_header", "a header line\n" + input);
    // The braces make read and the binary share one open file and its position, and read leaves it
    // just after the first line. No --unknown is given here, so the run also shows that a frozen
    // vocabulary stops at an unknown word by default.
    std::string script = "{ read -r header; \"$W\" --vocabulary-in=base --frozen ";
    script += threads.empty() ? "" : "-T 4 ";
    script += "- ids vocab; } < with_header";
    const ProcessResult piped = testing::run_shell(script, dir.path());
    EXPECT_EQ(piped.exit_status, 1);
    // Only the middle of the message is matched, since the input is not named by the path used
    // above.
    EXPECT_NE(piped.err.find("word 'zebra' at byte " + std::to_string(unknown_at) + " of"), std::string::npos)
        << piped.err;
    EXPECT_EQ(read_file(dir / "ids"), expected.ids);
  }
}

TEST(VocabularyInTest, UnknownActionsThatNameNoWordOfTheVocabularyAreRefused) {
  struct Case {
    std::string action;
    // The start of the expected message, up to the path that changes with the directory. Empty
    // means that a usage error with status 2 is expected and its text is not checked.
    std::string message;
  };
  // The base holds two words with ids 0 and 1, so 2 is the first id past them. The long number has
  // 23 digits and does not fit even 64 bits.
  const Case cases[] = {
      {"<unk>", "wordids: --unknown='<unk>': the word is not in initial vocabulary file '"},
      {"2", "wordids: --unknown=2: initial vocabulary file '"},
      {"99999999999999999999999", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "input", "a b\n");
    write_file(dir / "base", "a\nb\n");
    write_file(dir / "ids", kPrecious);
    const ProcessResult result = run_wordids({"--vocabulary-in=" + dir / "base", "--frozen", "--unknown=" + c.action,
                                              dir / "input", dir / "ids", dir / "vocab"});
    if (c.message.empty()) {
      EXPECT_EQ(result.exit_status, 2) << "a number past every id is a usage error";
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    }
    // Both kinds of refusal must come before the outputs are opened: the old ids stay and no
    // vocabulary file appears.
    EXPECT_EQ(read_file(dir / "ids"), kPrecious);
    EXPECT_FALSE(fs::exists(dir / "vocab"));
  }
}

// Each case runs with the vocabulary output named directly and through a symbolic link, while
// --vocabulary-in names the file itself. The binary must therefore see that two different paths
// lead to one file.
TEST(VocabularyInTest, TheVocabularyFileMayBeTheStartingOneAndIsReplacedOnlyOnSuccess) {
  const std::string base = "the\r\ncat\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Empty stands for an input that opens but cannot be read; the path is chosen in the loop
    // below.
    std::string input;
    std::string ids;  // the ID file's path; "/dev/full" for a full disk
    int status;
    std::string vocabulary;  // what the file holds after the run
  };
  // The CR LF in the base tells the outcomes apart: a vocabulary that was written again has plain
  // line feeds, while one left alone still has the CR LF, even where the words are the same.
  const Case cases[] = {
      {"new words are added", {}, "the dog\n", "ids", 0, "the\ncat\ndog\n"},
      {"no new word: written again, with plain line feeds", {}, "the\n", "ids", 0, "the\ncat\n"},
      {"frozen: left as it was", {"--frozen", "--unknown=drop"}, "the dog\n", "ids", 0, base},
      {"an unknown word", {"--frozen"}, "the dog\n", "ids", 1, base},
      {"a full disk", {}, "the dog\n", "/dev/full", 1, base},
      {"a read error", {}, "", "ids", 1, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& threads : kThreadOptions) {
      for (const bool through_link : {false, true}) {
        TempDir dir;
        write_file(dir / "v", base);
        ::chmod((dir / "v").c_str(), 0640);
        write_file(dir / "input", c.input);
        fs::create_directory(dir / "sub");
        // The target is resolved from the directory of the link, so "../v" in sub leads to the
        // vocabulary file.
        fs::create_symlink("../v", dir / "sub/link");
        const std::string vocabulary = through_link ? dir / "sub/link" : dir / "v";
        // Reading /proc/self/mem from its start fails, as nothing is mapped at address zero, so
        // the error comes from the read and not from opening the file.
        const std::string input = c.input.empty() ? "/proc/self/mem" : dir / "input";
        const std::string ids = c.ids == "ids" ? dir / "ids" : c.ids;
        std::vector<std::string> args = threads;
        args.push_back("--vocabulary-in=" + dir / "v");
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult result = run_wordids(with(args, {input, ids, vocabulary}));
        EXPECT_EQ(result.exit_status, c.status) << result.err;
        // Read by its real name: had the replacement been put in place of the link, the file
        // itself would still hold the old words.
        EXPECT_EQ(read_file(dir / "v"), c.vocabulary);
        EXPECT_TRUE(fs::is_symlink(dir / "sub/link")) << "a link stays a link";
        // The mode was set to 0640 before the run. A replacement is a new file and would get a
        // mode of its own, so the old one has to be carried over to it.
        EXPECT_EQ((fs::status(dir / "v").permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected_files = {"input", "sub", "v"};
        // With /dev/full as the ID file nothing named ids is made in the directory. Otherwise it
        // goes in front, as "ids" sorts before "input".
        if (c.ids == "ids") expected_files.insert(expected_files.begin(), "ids");
        EXPECT_EQ(left, expected_files) << "nothing is left beside the vocabulary";
      }
    }
  }
}

TEST(VocabularyInTest, AReplacementThatCannotBeMadeChangesNothing) {
  // The new vocabulary file is made beside the old one before any output
  // is emptied: where it cannot be (here a name too long to take the
  // temporary's suffix), the run fails with every file as it was.
  TempDir dir;
  // Common Linux file systems allow names of 255 bytes, so this file can be made and read, but a
  // suffix of more than five bytes takes the temporary's name past the limit.
  const std::string vocabulary = dir / std::string(250, 'v');
  write_file(vocabulary, "the\n");
  write_file(dir / "input", "the dog\n");
  for (const std::vector<std::string>& threads : kThreadOptions) {
    write_file(dir / "ids", kPrecious);
    write_file(dir / "counts", kPrecious);
    const ProcessResult result = run_wordids(with(
        threads, {"--vocabulary-in=" + vocabulary, "--counts=" + dir / "counts", dir / "input", dir / "ids", vocabulary}));
    EXPECT_EQ(result.exit_status, 1);
    // The message names the vocabulary file the user gave and not the temporary that could not be
    // made.
    EXPECT_EQ(result.err, "Error opening Files\nwordids: cannot open vocabulary file '" + vocabulary +
                              "': File name too long\n");
    // The ids and counts still hold their old text, which fixes the order of steps: opening them
    // before the temporary is made would have emptied them.
    EXPECT_EQ(read_file(dir / "ids"), kPrecious);
    EXPECT_EQ(read_file(dir / "counts"), kPrecious);
    EXPECT_EQ(read_file(vocabulary), "the\n");
  }
}

TEST(VocabularyInTest, AReplacementThatCannotBeWrittenIsNotCommitted) {
  // The new vocabulary passes the file size limit (512-byte blocks under
  // sh) where the ID file does not: the write fails, and the old file
  // stays, with nothing left beside it.
  TempDir dir;
  std::string base;
  // The lines add up to 60 + 630 + 2,400 = 3,090 bytes, well past the limit of 2 * 512 = 1,024,
  // while the ids of two words take only a few bytes.
  for (int i = 0; i < 400; ++i) base += "word" + std::to_string(i) + "\n";
  write_file(dir / "v", base);
  write_file(dir / "input", "word1 new\n");
  for (const std::vector<std::string>& threads : kThreadOptions) {
    // After -c and the script, sh takes the next argument as $0 and the rest as $@, so the binary
    // must come first. Thanks to exec the binary runs under the limit in place of the shell, and
    // the exit status is its own.
    std::vector<std::string> args = {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", WORDIDS_BINARY};
    args.insert(args.end(), threads.begin(), threads.end());
    args.insert(args.end(), {"--vocabulary-in=" + dir / "v", dir / "input", dir / "ids", dir / "v"});
    const ProcessResult result = run_wordids(args, {.binary = "/bin/sh"});
    // Writing past the limit raises SIGXFSZ, which by default kills the process. Status 1 with a
    // message shows that the binary meets it as an ordinary write error.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("error writing vocabulary file"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "v"), base);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ids", "input", "v"}));
  }
}

// The vocabulary output is the one file that may be the starting vocabulary, as it is replaced as
// a whole after success. The input, ids, counts and offsets are each tried in turn and must be
// refused.
TEST(VocabularyInTest, EveryOtherFileThatIsTheStartingVocabularyIsRefused) {
  for (const char* role : {"input", "ids", "counts", "offsets"}) {
    SCOPED_TRACE(role);
    TempDir dir;
    write_file(dir / "v", "a\nb\n");
    write_file(dir / "input", "a c\n");
    const std::string vocabulary_in = dir / "v";
    std::vector<std::string> paths = {dir / "input", dir / "ids", dir / "vocab"};
    // The positions matter: counts is at index 1 and offsets at index 2, and the lines below
    // replace them by index.
    std::vector<std::string> options = {"--vocabulary-in=" + vocabulary_in, "--counts=" + dir / "counts",
                                        "--offsets=" + dir / "offsets"};
    const std::string role_name = std::string(role);
    if (role_name == "input") paths[0] = vocabulary_in;
    if (role_name == "ids") paths[1] = vocabulary_in;
    if (role_name == "counts") options[1] = "--counts=" + vocabulary_in;
    if (role_name == "offsets") options[2] = "--offsets=" + vocabulary_in;
    const ProcessResult result = run_wordids(with(options, paths));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("is the same file as"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("initial vocabulary file"), std::string::npos) << result.err;
    // The refusal must come before the file is opened for writing, or the starting vocabulary
    // would already be empty.
    EXPECT_EQ(read_file(vocabulary_in), "a\nb\n");
  }
}

TEST(VocabularyInTest, PruningToFrequentWordsIsTheThreeStepRecipeInOne) {
  // A pruned vocabulary with <unk> in front, in one command, is what counts,
  // the words seen at least twice and a frozen run with <unk> give.
  TempDir dir;
  // The counts are a 3, b 2, c 1 and d 1, so a minimum of two keeps a and b and turns c and d into
  // <unk>.
  write_file(dir / "corpus.txt", "a b a c a b d\n");
  // Counts and vocabulary are both in id order, so paste puts each count beside its word and awk
  // keeps the words counted at least twice. The steps are joined by &&, so a failing run of the
  // binary ends the script with its status.
  const std::string script =
      "\"$W\" --counts=corpus.counts corpus.txt corpus.ids corpus.vocab && "
      "{ echo '<unk>'; paste corpus.counts corpus.vocab | awk -F '\\t' '$1 >= 2 { print $2 }'; } > pruned.vocab && "
      "\"$W\" --vocabulary-in=pruned.vocab --frozen --unknown='<unk>' corpus.txt pruned.ids pruned.vocab.out && "
      "echo '<unk>' > specials && "
      "\"$W\" --vocabulary-in=specials --min-count=2 --unknown='<unk>' corpus.txt one.ids one.vocab";
  const ProcessResult result = run_shell(script, dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The results of the three steps are fixed by hand before the single command is compared with
  // them: <unk> is 0, a is 1 and b is 2, so "a b a c a b d" becomes 1 2 1 0 1 2 0.
  EXPECT_EQ(read_file(dir / "pruned.vocab"), "<unk>\na\nb\n");
  EXPECT_EQ(read_file(dir / "pruned.ids"), " 1 2 1 0 1 2 0\n");
  EXPECT_EQ(read_file(dir / "one.vocab"), read_file(dir / "pruned.vocab"));
  EXPECT_EQ(read_file(dir / "one.ids"), read_file(dir / "pruned.ids"));
}

}  // namespace
}  // namespace wordids
