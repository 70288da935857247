// End-to-end tests of the wordids binary: its outputs, its command line and
// its handling of files that cannot be used.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::first_line;
using testing::naive_convert;
using testing::ProcessResult;
using testing::read_file;
using testing::run_wordids;
using testing::TempDir;
using testing::WordidsProcess;
using testing::write_file;
namespace fs = std::filesystem;

using testing::kThreadOptions;
using testing::with;

// What one run leaves behind. The file contents are held rather than their paths, because the
// directory is a local of convert().
struct Outputs {
  ProcessResult process;
  std::string ids;
  std::string vocabulary;
};

// Runs the binary once in a directory of its own, so no case can see the files of another. The
// options go in front of the three paths, since the program takes no options after its first path.
Outputs convert(const std::string& input, const std::vector<std::string>& options = {}) {
  TempDir dir;
  write_file(dir / "input", input);
  // Both strings start empty and are filled only after run_wordids() has returned with the result
  // of the run.
  Outputs out{run_wordids(with(options, {dir / "input", dir / "ids", dir / "vocab"})), "", ""};
  out.ids = read_file(dir / "ids");
  out.vocabulary = read_file(dir / "vocab");
  return out;
}

// One input and the exact bytes expected in both files. The input is a std::string so that it can
// hold NUL bytes, which need an explicit length when built from a literal. Where a hex escape is
// followed by a letter such as b, the literal is split in two, or the escape would swallow the
// letter as a further hex digit.
struct ConversionCase {
  const char* name;
  std::string input;
  std::string ids;
  std::string vocabulary;
};

// An id is written as a space and a decimal number, counted from 0 in order of first appearance;
// it is also the zero-based line of the word in the vocabulary. The first separator after a token
// decides about the line: in "a\n\n\nb" the first line feed is written and the others are skipped,
// while in "a b \nc\n" the space comes first and hides the line feed. A token that begins with a
// digit gets no id, but the line feed right after it still counts, so "1 2\nx\n" gives "\n 0\n".
const std::vector<ConversionCase> kConversionCases = {
    {"empty input", "", "", ""},
    {"a single line feed", "\n", "\n", ""},
    {"two lines", "the cat\nthe dog\n", " 0 1\n 0 2\n", "the\ncat\ndog\n"},
    {"no final line feed", "the cat\nthe dog", " 0 1\n 0 2", "the\ncat\ndog\n"},
    {"a dropped token at the end", "a\n5", " 0\n", "a\n"},
    {"a space hides the line feed", "a b \nc\n", " 0 1 2\n", "a\nb\nc\n"},
    {"blank lines collapse", "a\n\n\nb", " 0\n 1", "a\nb\n"},
    {"line feed first", "\na", "\n 0", "a\n"},
    {"space then line feed first", " \na", " 0", "a\n"},
    {"a line of dropped tokens", "1 2\nx\n", "\n 0\n", "x\n"},
    {"only the first byte decides", "3 cats 4you you4 12\n", " 0 1\n", "cats\nyou4\n"},
    {"0 and 9 are digits, / and : around them are not", "0zero /slash 9nine :colon\n", " 0 1\n", "/slash\n:colon\n"},
    {"case is kept", "The the THE\n", " 0 1 2\n", "The\nthe\nTHE\n"},
    {"punctuation is kept", "end. end end.\n", " 0 1 0\n", "end.\nend\n"},
    {"CR LF reads as LF", "the cat\r\nthe dog\r\n", " 0 1\n 0 2\n", "the\ncat\ndog\n"},
    {"lone CR is whitespace", "a\rb\r\nc\r", " 0 1\n 2", "a\nb\nc\n"},
    {"0x1A is a token byte",
     "a\x1A"
     "b \x1A\n",
     " 0 1\n",
     "a\x1A"
     "b\n\x1A\n"},
    {"NUL separates and hides a line feed", std::string("a\0\nb\0c\n", 8), " 0 1 2\n", "a\nb\nc\n"},
    {"other control bytes are token bytes", "\x01\x7F \x1F\n", " 0 1\n", "\x01\x7F\n\x1F\n"},
    {"bytes 0x80 to 0xFF never separate", "caf\xC3\xA9 \xA0 x\xFF\n", " 0 1 2\n",
     "caf\xC3\xA9\n\xA0\nx\xFF\n"},
    {"all six whitespace bytes", "a \t\v\f\r b\n", " 0 1\n", "a\nb\n"},
};

// Every case runs once for each entry of kThreadOptions and must give the same bytes each time, so
// the number of threads may not show in the ids or in the order of the vocabulary. Standard output
// and standard error must stay empty on success.
TEST(RunTest, Cases) {
  for (const ConversionCase& c : kConversionCases) {
    for (const auto& threads : kThreadOptions) {
      SCOPED_TRACE(c.name);
      const Outputs out = convert(c.input, threads);
      EXPECT_EQ(out.process.exit_status, 0);
      EXPECT_EQ(out.process.out, "");
      EXPECT_EQ(out.process.err, "");
      EXPECT_EQ(out.ids, c.ids);
      EXPECT_EQ(out.vocabulary, c.vocabulary);
      // The naive model is held to the same cases.
      EXPECT_EQ(naive_convert(c.input).ids, c.ids);
      EXPECT_EQ(naive_convert(c.input).vocabulary, c.vocabulary);
    }
  }
}

// Checks the two line modes and the counts file together. Without --lines the input below loses
// some of its line feeds; with it each line feed gives one line in the ID file, blank lines
// included.
TEST(RunTest, LinesAndCounts) {
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string ids;
    std::string counts;
  };
  // A space before a line feed, blank lines, a line of dropped words, CR LF,
  // and a last line without a line feed.
  const std::string input = "a b \nb\n\n1 2\r\nc a\r\n\nb";
  // Traced for the shared input: a, b and c get 0, 1 and 2. By default the space after the first b
  // hides its line feed, so the second b joins that line as " 0 1 1"; the dropped "1 2" leaves an
  // empty line, and the blank lines vanish. The counts follow id order: a occurs twice, b three
  // times and c once, hence "2\n3\n1\n".
  const Case cases[] = {
      {{}, input, " 0 1 1\n\n 2 0\n 1", ""},
      {{"--lines"}, input, " 0 1\n 1\n\n\n 2 0\n\n 1", ""},
      {{"--counts=COUNTS"}, input, " 0 1 1\n\n 2 0\n 1", "2\n3\n1\n"},
      {{"--lines", "--counts=COUNTS", "-T", "3"}, input, " 0 1\n 1\n\n\n 2 0\n\n 1", "2\n3\n1\n"},
      {{"--lines"}, "\n\n", "\n\n", ""},
      {{"--counts=COUNTS"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    write_file(dir / "input", c.input);
    std::vector<std::string> args;
    for (const std::string& option : c.options) {
      // "--counts=COUNTS" is a placeholder, because the directory does not exist yet when the
      // table is built. The / binds tighter than the +, so the path is formed first and then
      // appended to the option.
      args.push_back(option == "--counts=COUNTS" ? "--counts=" + dir / "counts" : option);
    }
    const ProcessResult result = run_wordids(with(args, {dir / "input", dir / "ids", dir / "vocab"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), c.ids);
    // The counts file must exist exactly when it was asked for; a run without the option may not
    // create one.
    const bool counting = std::find(c.options.begin(), c.options.end(), "--counts=COUNTS") != c.options.end();
    EXPECT_EQ(fs::exists(dir / "counts"), counting);
    if (counting) {
      EXPECT_EQ(read_file(dir / "counts"), c.counts);
    }
    // The model is told the same line mode as the binary, so the hand-written ids are checked
    // against two implementations.
    const bool lines = std::find(c.options.begin(), c.options.end(), "--lines") != c.options.end();
    EXPECT_EQ(naive_convert(c.input, {.lines = lines}).ids, c.ids) << "the model agrees";
  }
}

// The same word of 3,000,000 bytes occurs twice, with a CR LF and then a space behind it. Were it
// split or cut anywhere, the vocabulary would hold other entries; kept whole, it gets id 1 both
// times and the ids read " 0 1\n 2 1 0".
TEST(RunTest, LongTokenIsKeptWhole) {
  const std::string word(3'000'000, 'x');
  const Outputs out = convert("a " + word + "\r\nb " + word + " a");
  EXPECT_EQ(out.process.exit_status, 0);
  EXPECT_EQ(out.ids, " 0 1\n 2 1 0");
  EXPECT_EQ(out.vocabulary, "a\n" + word + "\nb\n");
}

// The old outputs are far longer than the new ones, so a run that wrote over them without
// truncating would leave a tail of 'o' bytes behind the new text.
TEST(RunTest, RunsOverwriteExistingOutputs) {
  TempDir dir;
  write_file(dir / "input", "new words\n");
  write_file(dir / "ids", std::string(10'000, 'o'));
  write_file(dir / "vocab", std::string(10'000, 'o'));
  EXPECT_EQ(run_wordids({dir / "input", dir / "ids", dir / "vocab"}).exit_status, 0);
  EXPECT_EQ(read_file(dir / "ids"), " 0 1\n");
  EXPECT_EQ(read_file(dir / "vocab"), "new\nwords\n");
}

// Giving one regular file for both outputs is refused, as the open failure cases show, but
// /dev/null is accepted in both places because nothing written there can overwrite anything.
TEST(RunTest, DevNullAsBothOutputs) {
  TempDir dir;
  write_file(dir / "input", "a b\n");
  const ProcessResult result = run_wordids({dir / "input", "/dev/null", "/dev/null"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

// Each command line here must be refused with status 2 before any file is touched. The cases share
// one directory, so the checks after the loop cover all the runs at once.
TEST(CommandLineTest, UsageErrorsOpenNothing) {
  TempDir dir;
  write_file(dir / "a.txt", "corpus a\n");
  write_file(dir / "b.txt", "corpus b\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = "wordids: missing path: give INPUT, ID_FILE and VOCABULARY_FILE";
  const std::string too_many = "wordids: too many paths: give exactly INPUT, ID_FILE and VOCABULARY_FILE";
  // Starts with the closing quote: a case supplies the opening text and the rejected value, and
  // this completes it, as in "invalid thread count 'x" followed by "': give 0 to 1024".
  const std::string bad_count = "': give 0 to 1024";
  // Each message is only the first line of standard error; the loop adds the usage text that
  // follows it. Among the thread counts, 1025 is one past the limit, the run of nines does not fit
  // in 64 bits, "2x" has a valid start but a bad end, and "-1" is taken as the value of -T rather
  // than as another option. An option behind the paths counts as a fourth path, which is why it
  // gives the "too many paths" message with a hint.
  const Case cases[] = {
      {{}, missing},
      {{dir / "a.txt"}, missing},
      {{dir / "a.txt", dir / "ids"}, missing},
      // As a shell expands `wordids *.txt ids vocab`: would empty b.txt and ids.
      {{dir / "a.txt", dir / "b.txt", dir / "ids", dir / "vocab"}, too_many},
      {{"-T", "x", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid thread count 'x" + bad_count},
      {{"-T", "-1", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid thread count '-1" + bad_count},
      {{"-T", "", dir / "a.txt", dir / "ids", dir / "vocab"}, "wordids: invalid thread count '" + bad_count},
      {{"--threads=1025", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid thread count '1025" + bad_count},
      {{"-T", "99999999999999999999", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid thread count '99999999999999999999" + bad_count},
      {{"-T2x", dir / "a.txt", dir / "ids", dir / "vocab"}, "wordids: invalid thread count '2x" + bad_count},
      {{dir / "a.txt", dir / "ids", dir / "vocab", "-T"},
       too_many + " (options go before the paths: '-T' was taken as a path)"},
      {{dir / "a.txt", dir / "ids", dir / "vocab", "--verbose"},
       too_many + " (options go before the paths: '--verbose' was taken as a path)"},
      {{"-T"}, "wordids: option '-T' requires an argument"},
      {{"-x", dir / "a.txt", dir / "ids", dir / "vocab"}, "wordids: invalid option -- 'x'"},
      {{"--frobnicate", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: unrecognized option '--frobnicate'"},
      // The options of vocabularies, formats and decoding, and what they
      // need of each other.
      {{"--frozen", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--frozen' needs '--vocabulary-in'"},
      {{"--vocabulary-in=" + dir / "b.txt", "--unknown=drop", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--unknown' needs '--frozen', '--min-count' or '--max-words'"},
      // --min-count of 0 or 1 prunes nothing, and takes --unknown all the
      // same: only the rules of --unknown's values apply.
      {{"--min-count=1", "--unknown=<unk>", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--unknown' with a word or an id needs '--vocabulary-in'"},
      {{"--min-count=0", "--unknown=error", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--unknown=error' does not go with '--min-count'"},
      {{"--vocabulary-in=" + dir / "b.txt", "--frozen", "--unknown=", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid --unknown action '': give error, drop, a word or an id"},
      {{"--vocabulary-in=" + dir / "b.txt", "--frozen", "--unknown=a b", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid --unknown action 'a b': give error, drop, a word or an id"},
      {{"--vocabulary-in=" + dir / "b.txt", "--frozen", "--unknown=1x", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid --unknown action '1x': give error, drop, a word or an id"},
      {{"--vocabulary-in=", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--vocabulary-in' requires a file"},
      {{"--ids-format=u64", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: invalid ID file format 'u64': give text, u16, u32 or npy"},
      {{"--offsets=", dir / "a.txt", dir / "ids", dir / "vocab"}, "wordids: option '--offsets' requires a file"},
      {{"--decode", "--lines", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--lines' does not go with '--decode'"},
      {{"--decode", "--counts=" + dir / "c", dir / "a.txt", dir / "ids", dir / "vocab"},
       "wordids: option '--counts' does not go with '--decode'"},
      {{"--decode", dir / "a.txt", dir / "ids"}, "wordids: missing path: give ID_FILE, VOCABULARY_FILE and TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult result = run_wordids(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message +
                              "\nUsage: wordids [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
                              "  or:  wordids [OPTION]... --files0-from=LIST ID_FILE VOCABULARY_FILE\n"
                              "  or:  wordids --decode [OPTION]... ID_FILE VOCABULARY_FILE TEXT\n"
                              "Try 'wordids --help' for more information.\n");
  }
  // In the four-path case b.txt stands where the ID file belongs, so its contents would be gone
  // had the program opened its outputs before counting the paths.
  EXPECT_EQ(read_file(dir / "b.txt"), "corpus b\n");
  EXPECT_FALSE(fs::exists(dir / "ids"));
  EXPECT_FALSE(fs::exists(dir / "vocab"));
}

// The input file is itself named "-T". It can be reached after "--", or as "./-T", which does not
// begin with a dash and, being the first path, also ends the options for the two names behind it.
TEST(CommandLineTest, OptionsEndAtTheFirstPathOrAtDoubleDash) {
  TempDir dir;
  write_file(dir / "-T", "dash words\n");
  // `--` ends the options; after the first path, a path may begin with '-'.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--", "-T", "-ids", "-vocab"},
                                               {"-T", "2", "--", "-T", "-ids", "-vocab"},
                                               {"--threads=3", "./-T", "-ids", "-vocab"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The paths are relative so that they can begin with a dash, which a path built from the
    // directory would not; the program therefore has to run inside that directory.
    const ProcessResult result = run_wordids(args, {.directory = dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "-ids"), " 0 1\n");
    EXPECT_EQ(read_file(dir / "-vocab"), "dash\nwords\n");
  }
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  // Only the first list names its type: the element type is deduced from it, and the other brace
  // lists are then converted to it. "--help" wins even when the number of paths is wrong or other
  // options come before it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--help", "x"}, {"-T", "2", "--help"}}) {
    const ProcessResult help = run_wordids(args);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(first_line(help.out), "Usage: wordids [OPTION]... INPUT ID_FILE VOCABULARY_FILE");
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("--threads=N"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }

  const ProcessResult version = run_wordids({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // The macro must expand to a string literal, since it is joined to the one before it by adjacent
  // literal concatenation.
  EXPECT_EQ(first_line(version.out), "wordids " WORDIDS_VERSION);
  EXPECT_EQ(version.err, "");
}

// A run that must fail before touching anything: the files named here either
// keep their contents or stay absent.
struct OpenFailureCase {
  // Names the case in a failure trace. The two members below are functions rather than plain lists
  // because the paths depend on a directory that is created anew for each run; lambdas without
  // captures convert to these pointers.
  const char* name;
  // Prepares the directory and returns the arguments.
  std::vector<std::string> (*setup)(const TempDir&);
  // The lines that must follow "Error opening Files" on stderr, in order.
  std::vector<std::string> (*messages)(const TempDir&);
};

// The message lines, from the role, the path and the reason.
std::string cannot_open(const char* role, const std::string& path, int error) {
  // The reason comes from strerror(), so the expected text follows the wording of the C library
  // for that error number.
  return std::string("wordids: cannot open ") + role + " '" + path + "': " + std::strerror(error);
}
// The refused file comes first and the one it collides with second, in the order input, ID file,
// vocabulary file, counts file. Both paths appear as they were given, so a link is named by its
// own path and not by its target.
std::string same_file(const char* role, const std::string& path, const char* other_role,
                      const std::string& other_path) {
  return std::string("wordids: ") + role + " '" + path + "' is the same file as " + other_role + " '" +
         other_path + "'";
}

// An input and two outputs with contents of their own.
void existing_files(const TempDir& dir) {
  // The three contents differ from one another, so a file that was emptied, overwritten or swapped
  // shows up in the snapshot.
  write_file(dir / "input", "some words\n");
  write_file(dir / "ids", "old ids\n");
  write_file(dir / "vocab", "old vocabulary\n");
}

using Lines = std::vector<std::string>;

// The cases come in two kinds: a file that cannot be opened, and two arguments that lead to one
// file. Several use outputs that already exist, to show that old contents survive, and others use
// absent ones, to show that no new file is left behind.
const OpenFailureCase kOpenFailures[] = {
    {"missing input, absent outputs",
     [](const TempDir& dir) -> Lines {
       return {dir / "missing", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("input file", dir / "missing", ENOENT)}; }},
    {"missing input, existing outputs",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       return {dir / "missing", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("input file", dir / "missing", ENOENT)}; }},
    {"input is a directory",
     [](const TempDir& dir) -> Lines {
       // On Linux, opening a directory just for reading succeeds and it is read() that fails with
       // EISDIR. The program must still refuse it at the opening stage, before an output is
       // created.
       fs::create_directory(dir / "folder");
       return {dir / "folder", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("input file", dir / "folder", EISDIR)}; }},
    {"vocabulary file in a missing directory",
     [](const TempDir& dir) -> Lines {
       // The ID file is absent and could be created without trouble; since the vocabulary file
       // fails, it must not exist afterwards.
       write_file(dir / "input", "words\n");
       return {dir / "input", dir / "ids", dir / "no/vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("vocabulary file", dir / "no/vocab", ENOENT)}; }},
    {"vocabulary file in a missing directory, existing ID file",
     [](const TempDir& dir) -> Lines {
       // The same failure with an ID file that has contents: truncating it before all the files
       // are known to open would lose "old ids".
       existing_files(dir);
       return {dir / "input", dir / "ids", dir / "no/vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("vocabulary file", dir / "no/vocab", ENOENT)}; }},
    {"ID file is a directory",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       fs::create_directory(dir / "folder");
       return {dir / "input", dir / "folder", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("ID file", dir / "folder", EISDIR)}; }},
    {"every file fails",
     [](const TempDir& dir) -> Lines {
       // All three failures must be reported in one run, so the program may not stop at the first
       // one.
       return {dir / "missing", dir / "no/ids", dir / "no/vocab"};
     },
     [](const TempDir& dir) -> Lines {
       return {cannot_open("input file", dir / "missing", ENOENT),
               cannot_open("ID file", dir / "no/ids", ENOENT),
               cannot_open("vocabulary file", dir / "no/vocab", ENOENT)};
     }},
    {"ID file is the input",
     [](const TempDir& dir) -> Lines {
       // Opening this ID file with truncation would destroy the input before a byte of it was
       // read.
       existing_files(dir);
       return {dir / "input", dir / "input", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("ID file", dir / "input", "input file", dir / "input")};
     }},
    {"vocabulary file is the input, absent ID file",
     [](const TempDir& dir) -> Lines {
       write_file(dir / "input", "words\n");
       return {dir / "input", dir / "ids", dir / "input"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("vocabulary file", dir / "input", "input file", dir / "input")};
     }},
    {"ID file is a symbolic link to the input",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       // The two path strings differ, so comparing the arguments as text would miss that they lead
       // to one file.
       fs::create_symlink(dir / "input", dir / "link");
       return {dir / "input", dir / "link", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("ID file", dir / "link", "input file", dir / "input")};
     }},
    {"vocabulary file is a hard link to the input",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       // A hard link has no target to resolve: even canonical paths differ here, and only the
       // identity of the file itself, its device and inode, gives the collision away.
       fs::create_hard_link(dir / "input", dir / "hard");
       return {dir / "input", dir / "ids", dir / "hard"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("vocabulary file", dir / "hard", "input file", dir / "input")};
     }},
    {"both outputs are one new path",
     [](const TempDir& dir) -> Lines {
       // Neither output exists beforehand, so there is no old file to compare. The path must still
       // be absent after the refusal.
       write_file(dir / "input", "words\n");
       return {dir / "input", dir / "out", dir / "out"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("vocabulary file", dir / "out", "ID file", dir / "out")};
     }},
    {"counts file in a missing directory",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       return {"--counts=" + dir / "no/counts", dir / "input", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines { return {cannot_open("counts file", dir / "no/counts", ENOENT)}; }},
    {"counts file is the input",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       return {"--counts=" + dir / "input", dir / "input", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("counts file", dir / "input", "input file", dir / "input")};
     }},
    {"counts file is the vocabulary file, both new",
     [](const TempDir& dir) -> Lines {
       // As with the ID and vocabulary files, two new outputs with one path are refused, and here
       // the option's file is the one reported.
       write_file(dir / "input", "words\n");
       return {"--counts=" + dir / "vocab", dir / "input", dir / "ids", dir / "vocab"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("counts file", dir / "vocab", "vocabulary file", dir / "vocab")};
     }},
    {"both outputs are one existing file through a link",
     [](const TempDir& dir) -> Lines {
       existing_files(dir);
       // The link is given as the vocabulary file and its target as the ID file, so the message
       // holds two different paths for one file.
       fs::create_symlink(dir / "ids", dir / "link");
       return {dir / "input", dir / "ids", dir / "link"};
     },
     [](const TempDir& dir) -> Lines {
       return {same_file("vocabulary file", dir / "link", "ID file", dir / "ids")};
     }},
};

// Every file below `dir` with its contents.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string path = entry.path().string();
    // is_regular_file() follows symbolic links, so a link to a file is recorded with the contents
    // of its target. Directories get a fixed marker but still count as entries, so that one
    // appearing or vanishing is noticed.
    files.emplace_back(path, entry.is_regular_file() ? read_file(path) : "(not a file)");
  }
  // Directory iteration has no specified order; without sorting, two snapshots of an unchanged
  // directory could compare unequal.
  std::sort(files.begin(), files.end());
  return files;
}

// Status 1 tells these failures apart from the usage errors, which give 2. Standard error is
// compared whole, so an extra or reordered message fails the test too.
TEST(OpenFailureTest, NothingChangesOnDisk) {
  for (const OpenFailureCase& c : kOpenFailures) {
    for (const auto& threads : kThreadOptions) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      // The order matters: setup() creates the files, the snapshot records them, and only then
      // does the program run. A snapshot taken earlier would report the fixture itself as a
      // change.
      const std::vector<std::string> args = with(threads, c.setup(dir));
      const auto before = snapshot(dir);
      const ProcessResult result = run_wordids(args);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      std::string expected_err = "Error opening Files\n";
      for (const std::string& line : c.messages(dir)) expected_err += line + '\n';
      EXPECT_EQ(result.err, expected_err);
      EXPECT_EQ(snapshot(dir), before);
    }
  }
}

// The input opens normally here and fails only when it is read, so the message is a single line
// about reading, without the "Error opening Files" heading.
TEST(FailureTest, ReadErrorIsReported) {
  // Reading a process's own memory at offset 0 fails with EIO.
  for (const auto& threads : kThreadOptions) {
    TempDir dir;
    const ProcessResult result = run_wordids(with(threads, {"/proc/self/mem", dir / "ids", dir / "vocab"}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "wordids: error reading input file '/proc/self/mem': Input/output error\n");
  }
}

TEST(FailureTest, TooManyDistinctWordsIsAnError) {
  // A separate binary, named by a build macro, that allows just three distinct words, so the limit
  // can be reached with a tiny input.
  const testing::Launch three_words{WORDIDS_SMALL_LIMIT_BINARY};
  for (const auto& threads : kThreadOptions) {
    TempDir dir;
    // Exactly three distinct words must still convert: the limit itself is allowed, and only the
    // word after it fails.
    write_file(dir / "input", "a b a c\nb c a\n");
    EXPECT_EQ(
        run_wordids(with(threads, {dir / "input", dir / "ids", dir / "vocab"}), three_words).exit_status, 0);
    EXPECT_EQ(read_file(dir / "vocab"), "a\nb\nc\n");

    // Here d is the fourth distinct word. The ids of a, b, a and c, the line feed and the second b
    // are already written, giving " 0 1 0 2\n 1". The vocabulary file held three words from the
    // run before, and reading it back empty shows that it was truncated and that no partial list
    // was written.
    write_file(dir / "input", "a b a c\nb d a\n");
    const ProcessResult result =
        run_wordids(with(threads, {dir / "input", dir / "ids", dir / "vocab"}), three_words);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "wordids: too many distinct words in input file '" + dir / "input" + "': the limit is 3\n");
    EXPECT_EQ(read_file(dir / "ids"), " 0 1 0 2\n 1") << "the ids before the word that found none";
    EXPECT_EQ(read_file(dir / "vocab"), "");
  }
}

// AddressSanitizer reserves terabytes of address space, so a limit on it
// cannot stand for a lack of memory there.
#if defined(__SANITIZE_ADDRESS__)
#define WORDIDS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with the macro tested first, Clang through __has_feature. The test
// is nested because a preprocessor without __has_feature could not parse the call, even behind a
// defined() in the same condition.
#define WORDIDS_ASAN 1
#endif
#endif

#ifndef WORDIDS_ASAN
// A signal of 0 means that the process ended by exiting; an allocation failure that nobody caught
// would abort it instead.
TEST(FailureTest, OutOfMemoryIsAOneLineError) {
  // A 64 MiB word cannot be held in 48 MiB of address space.
  TempDir dir;
  write_file(dir / "input", "a " + std::string(64 << 20, 'x') + " b\n");
  const ProcessResult result =
      run_wordids({dir / "input", dir / "ids", dir / "vocab"}, {.memory_limit = 48 << 20});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "wordids: out of memory\n");
}

TEST(FailureTest, ThreadsThatCannotStartEndTheRunWithAMessage) {
  // A list long enough for the names' check to take threads, under
  // address-space limits around where threads (8 MiB of stack each) and
  // the input thread's blocks stop fitting: the run converts, or fails
  // with a message and status 1; it never aborts.
  TempDir dir;
  write_file(dir / "f", "a b\n");
  std::string list;
  // The names in the list are separated by NUL bytes. The byte is appended as a char, because a
  // literal holding it would be cut off at that point when turned into a string.
  for (int i = 0; i < 1100; ++i) list += std::string("f") + '\0';
  write_file(dir / "list", list);
  std::string expected;
  // All the names are the same file, and its words keep their ids from the first reading on, so
  // each of the 1100 readings adds the same line.
  for (int i = 0; i < 1100; ++i) expected += " 0 1\n";
  for (const char* threads : {"1", "2"}) {
    // The limit counts KiB and is shifted into bytes at the call. Where exactly threads stop
    // fitting depends on the system, so the loop sweeps eleven limits and accepts either outcome
    // at each of them.
    for (std::size_t limit = 20'000; limit <= 45'000; limit += 2'500) {
      SCOPED_TRACE(std::string("-T ") + threads + ", " + std::to_string(limit) + " KiB");
      const ProcessResult result = run_wordids({"-T", threads, "--files0-from=" + dir / "list", dir / "ids", dir / "vocab"},
                                               {.memory_limit = limit << 10});
      EXPECT_EQ(result.signal, 0);
      if (result.exit_status == 0) {
        EXPECT_EQ(read_file(dir / "ids"), expected);
      } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err, "");
      }
    }
  }
}

TEST(FailureTest, ALongWordTakesNoMoreMemoryOnManyThreadsThanOnOne) {
  // What one thread converts under a limit on its address space, N threads
  // convert under that limit and 16 MiB more a thread (their stacks): a
  // chunk as large as one long word takes no more than its bytes.
  TempDir dir;
  write_file(dir / "input", "a " + std::string(16 << 20, 'x') + " b a\n");
  // The limit for the run with one thread, which sets the measure for the others. With 16 MiB more
  // for each thread, the runs below get 132, 164 and 228 MiB for 2, 4 and 8 threads.
  constexpr std::size_t kOneThread = std::size_t{100} << 20;
  const ProcessResult one =
      run_wordids({dir / "input", dir / "ids1", dir / "vocab1"}, {.memory_limit = kOneThread});
  // An assertion that stops the test: if one thread did not fit under this limit, the comparisons
  // with more threads would say nothing.
  ASSERT_EQ(one.exit_status, 0) << "the fixture: one thread converts it under " << (kOneThread >> 20) << " MiB";
  for (const unsigned threads : {2u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const ProcessResult many = run_wordids({"-T", std::to_string(threads), dir / "input", dir / "ids", dir / "vocab"},
                                           {.memory_limit = kOneThread + threads * (std::size_t{16} << 20)});
    EXPECT_EQ(many.exit_status, 0) << many.err;
    EXPECT_EQ(read_file(dir / "ids"), " 0 1 2 0\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two vocabularies of more than
    // 16 MiB each.
    EXPECT_TRUE(read_file(dir / "vocab") == read_file(dir / "vocab1"));
  }
}

TEST(FailureTest, ThreadsTheSystemWillNotGiveLeaveTheWorkToTheOthers) {
  // Under a small address-space limit the threads' stacks do not fit: the
  // threads there are convert the input, or the run says it ran out of
  // memory; it never ends on a signal.
  const std::string input = "the cat\nthe dog\n";
  TempDir dir;
  write_file(dir / "input", input);
  for (const char* threads : {"2", "64"}) {
    // The limits run from very tight to roomy. Any of them may end in success or in the
    // out-of-memory message, but a success must give the full and correct ids, not those of the
    // threads that happened to start.
    for (const std::size_t limit : {std::size_t{16} << 20, std::size_t{40} << 20, std::size_t{400} << 20}) {
      SCOPED_TRACE(std::string("-T ") + threads + ", " + std::to_string(limit >> 20) + " MiB");
      const ProcessResult result =
          run_wordids({"-T", threads, dir / "input", dir / "ids", dir / "vocab"}, {.memory_limit = limit});
      EXPECT_EQ(result.signal, 0);
      if (result.exit_status == 0) {
        EXPECT_EQ(read_file(dir / "ids"), naive_convert(input).ids);
      } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "wordids: out of memory\n");
      }
    }
  }
}
#endif

// Waits up to ten seconds for `expected` on `fd`.
std::string read_for(int fd, std::size_t expected) {
  // Gathers bytes until there are at least as many as expected, since a pipe may deliver one line
  // in several pieces. It returns whatever has arrived when the wait times out, fails or meets the
  // end of the file, so the caller's comparison fails instead of the test hanging.
  std::string got;
  while (got.size() < expected) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char chunk[256];
    // A read may take more than is still expected. The surplus is kept, so output that came too
    // early shows as a mismatch.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(StreamingTest, EachLineReachesAPipeBeforeTheInputEnds) {
  for (const auto& threads : kThreadOptions) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "ids").c_str(), 0600), 0);
    // The program has to be running before the pipes are opened below: opening a FIFO for one
    // direction blocks until someone opens the other end.
    WordidsProcess process(with(threads, {dir / "in", dir / "ids", dir / "vocab"}));
    const int in = ::open((dir / "in").c_str(), O_WRONLY);
    const int ids = ::open((dir / "ids").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_GE(ids, 0);

    ASSERT_EQ(::write(in, "the cat\n", 8), 8);
    EXPECT_EQ(read_for(ids, 5), " 0 1\n");
    // The line ends in CR LF and is followed by "and" with no separator. That word may still grow,
    // so only " 0 2\n" can be written for now.
    ASSERT_EQ(::write(in, "the dog\r\nand", 12), 12);
    EXPECT_EQ(read_for(ids, 5), " 0 2\n");
    ::close(in);
    // Closing the input completes the last word. Three bytes are asked for although only " 3" is
    // due, so the read goes on until the program closes its end; this shows that nothing follows
    // the id.
    EXPECT_EQ(read_for(ids, 3), " 3") << "then the end of the file";
    const ProcessResult result = process.wait();
    ::close(ids);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(dir / "vocab"), "the\ncat\ndog\nand\n");
  }
}

TEST(StreamingTest, AWriteErrorEndsTheRunWithoutWaitingForMoreInput) {
  // The ID file is full as soon as the first line is written; the input
  // stays open. The run must not wait for more of it to say so.
  for (const auto& threads : kThreadOptions) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
    // /dev/full opens for writing like any other file, but each write to it fails with ENOSPC, so
    // the error appears only once the first line is written out.
    WordidsProcess process(with(threads, {dir / "in", "/dev/full", dir / "vocab"}));
    const int in = ::open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::write(in, "the cat\n", 8), 8);
    // This must be checked before the input is closed: closing it gives the program an end of
    // file, and it would then end even if it had been waiting for more input.
    EXPECT_TRUE(process.ends_within(5000)) << "the input is still open";
    ::close(in);
    const ProcessResult result = process.wait();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "wordids: error writing ID file '/dev/full': No space left on device\n");
  }
}

}  // namespace
}  // namespace wordids
