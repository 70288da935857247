// wordids-mpi under mpirun, on 1 to 4 ranks (more than the machine's cores:
// oversubscribed), against wordids on the same inputs and options: random
// bytes, CR LF and NUL at the ranges' edges, an empty input, fewer words
// than ranks; and its failures, each reported once, with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/option_table.h"
#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The arguments of a run with `options`: the files they name in capitals
// (COUNTS, DOCUMENTS, OFFSETS) in `dir` with `suffix`, BASE its starting
// vocabulary; then its input, and its ID and vocabulary files with `suffix`.
std::vector<std::string> run_args(const std::vector<std::string>& options, const TempDir& dir,
                                  const std::string& suffix) {
  std::vector<std::string> args;
  for (std::string option : options) {
    for (const auto& [name, file] : {std::pair<std::string, std::string>{"COUNTS", "counts"},
                                     {"DOCUMENTS", "documents"},
                                     {"OFFSETS", "offsets"}}) {
      if (const std::size_t at = option.find(name); at != std::string::npos) {
        option.replace(at, name.size(), dir / (file + suffix));
      }
    }
    if (const std::size_t at = option.find("BASE"); at != std::string::npos) option.replace(at, 4, dir / "base");
    args.push_back(option);
  }
  args.insert(args.end(), {dir / "input", dir / ("ids" + suffix), dir / ("vocab" + suffix)});
  return args;
}

class DistributedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open MPI refuses root unless told; CI runs as root.
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  }

  static ProcessResult mpirun(int ranks, std::vector<std::string> args,
                              const std::string& binary = WORDIDS_MPI_BINARY) {
    std::vector<std::string> all = {"--oversubscribe", "-n", std::to_string(ranks), binary};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_wordids(all, {.binary = WORDIDS_MPIEXEC});
  }
};

TEST_F(DistributedRunTest, EveryRankCountMatchesWordids) {
  std::mt19937 random(4242);
  std::vector<std::string> inputs = {
      "",
      "a",
      "\nfirst line feed\n",
      "one two\n",  // fewer words than ranks
      std::string("a\r\nb\r\n\r\nc \r\n1 2\r\nd\0e\n", 18),
  };
  // Random bytes rich in separators, CR LF and NUL, in sizes that put the
  // ranges' edges everywhere.
  static constexpr char kAlphabet[] = {'a',  'b',  'c',  'A',  '7',    ' ', '\t',
                                       '\n', '\n', '\r', '\0', '\xC3', ','};
  for (int round = 0; round < 3; ++round) {
    std::string input(random() % 5000, ' ');
    for (char& c : input) c = kAlphabet[random() % sizeof kAlphabet];
    inputs.push_back(input);
  }
  // Words of a few hundred, some frequent, most rare, so that a word first
  // met in one round or range comes back in many later ones, and some of
  // the starting vocabulary's words are among them.
  {
    std::string input;
    while (input.size() < 20000) {
      const unsigned rank = static_cast<unsigned>(random() % 400) * static_cast<unsigned>(random() % 400) / 400;
      input += rank % 7 == 0 ? "zz" : "w" + std::to_string(rank);
      input += random() % 9 == 0 ? "\n" : " ";
    }
    inputs.push_back(input);
  }
  // The options in turn, each with a file where a path is named in capitals:
  // the formats with their offsets, a vocabulary to start from, frozen with
  // each way of taking an unknown word.
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--lines", "--counts=COUNTS"},
      {"-T", "2", "--ids-format=u32", "--offsets=OFFSETS"},
      {"--ids-format=npy", "--offsets=OFFSETS", "--lines"},
      {"--ids-format=u16", "--vocabulary-in=BASE", "--counts=COUNTS"},
      {"--vocabulary-in=BASE", "--frozen", "--unknown=drop", "--counts=COUNTS", "--offsets=OFFSETS"},
      {"--vocabulary-in=BASE", "--frozen", "--unknown=<unk>", "--counts=COUNTS"},
      {"--vocabulary-in=BASE", "--frozen", "--unknown=0", "--lines"},
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TempDir dir;
    write_file(dir / "input", inputs[i]);
    // Words of the input and others, with a CR LF line end.
    write_file(dir / "base", "<unk>\na\r\nzz\nc\n\xC3\n");
    for (const auto& options : option_sets) {
      // Each run's files: the same names, with a suffix.
      const auto args_for = [&](const std::string& suffix) { return run_args(options, dir, suffix); };
      const std::vector<std::string> written = {"ids", "vocab", "counts", "offsets"};
      for (const std::string& file : written) fs::remove(dir / (file + "1"));
      const ProcessResult single = testing::run_wordids(args_for("1"));
      // Every rank count for every other pair of input and options, three
      // ranks for the rest: mpirun takes a while to start.
      const std::size_t set = static_cast<std::size_t>(&options - option_sets.data());
      const std::vector<int> rank_counts = (i + set) % 2 == 0 ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{3};
      for (const int ranks : rank_counts) {
        SCOPED_TRACE("input " + std::to_string(i) + ", " + std::to_string(ranks) + " ranks, " +
                     ::testing::PrintToString(options));
        for (const std::string& file : written) fs::remove(dir / file);
        // Odd rank counts in rounds of a few hundred bytes, so that every
        // range takes many.
        const ProcessResult result = mpirun(ranks, args_for(""), ranks % 2 == 1 ? WORDIDS_MPI_SMALL_ROUNDS : WORDIDS_MPI_BINARY);
        ASSERT_EQ(result.exit_status == 0, single.exit_status == 0) << result.err;
        if (single.exit_status == 0) {
          EXPECT_EQ(result.err, "");
        } else {
          std::string message = single.err;
          message.replace(0, 7, "wordids-mpi");
          EXPECT_TRUE(result.err.starts_with(message)) << result.err;
        }
        for (const std::string& file : written) {
          ASSERT_EQ(fs::exists(dir / file), fs::exists(dir / (file + "1"))) << file;
          if (fs::exists(dir / file)) {
            EXPECT_EQ(read_file(dir / file), read_file(dir / (file + "1"))) << file;
          }
        }
      }
    }
  }
}

TEST_F(DistributedRunTest, WordsLongerThanSlicesAndRoundsStayWhole) {
  // The small-round build cuts slices of 100 bytes and rounds of at most
  // 1000: words of 150 to 2,500 bytes, each begun at a different place
  // relative to the slice and round edges, cover whole slices at the start,
  // the middle and the end of rounds, with CR LF and NUL right after some.
  std::mt19937 random(77);
  std::string input = "a b\n";
  const int lengths[] = {150, 201, 250, 299, 301, 999, 1000, 1001, 1100, 2500};
  const std::string after[] = {" ", "\n", "\r\n", std::string(1, '\0'), " x\n"};
  for (int round = 0; round < 4; ++round) {
    for (const int length : lengths) {
      input += std::string(random() % 100, 'p');  // shifts the next word's start
      input += ' ';
      input += std::string(static_cast<std::size_t>(length), static_cast<char>('A' + random() % 4));
      input += after[random() % 5];
      input += "c w a\n";
    }
  }
  TempDir dir;
  write_file(dir / "input", input);
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{{}, {"--lines", "-T", "2"}}) {
    std::vector<std::string> single = options;
    single.insert(single.end(), {dir / "input", dir / "ids1", dir / "vocab1"});
    ASSERT_EQ(testing::run_wordids(single).exit_status, 0);
    for (const int ranks : {1, 3}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks " + ::testing::PrintToString(options));
      std::vector<std::string> args = options;
      args.insert(args.end(), {dir / "input", dir / "ids", dir / "vocab"});
      const ProcessResult result = mpirun(ranks, args, WORDIDS_MPI_SMALL_ROUNDS);
      ASSERT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(read_file(dir / "ids"), read_file(dir / "ids1"));
      EXPECT_EQ(read_file(dir / "vocab"), read_file(dir / "vocab1"));
    }
  }
}

TEST_F(DistributedRunTest, LineEndsWithOffsetsAreWrittenInBlocks) {
  // 100,000 lines of one word, with an offsets file: the ID file's buffer
  // goes out when full, not at every line end (once a pwrite() a line).
  TempDir dir;
  std::string input;
  for (int line = 0; line < 100'000; ++line) input += line % 2 == 0 ? "w\n" : "v\n";
  write_file(dir / "input", input);
  ASSERT_EQ(testing::run_wordids({"--offsets=" + dir / "offsets1", dir / "input", dir / "ids1", dir / "vocab1"})
                .exit_status,
            0);
  ::setenv("WORDIDS_TEST_COUNT_WRITES", "1", 1);
  const ProcessResult result = mpirun(
      2, {"--offsets=" + dir / "offsets", dir / "input", dir / "ids", dir / "vocab"}, WORDIDS_MPI_FAILING_READS);
  ::unsetenv("WORDIDS_TEST_COUNT_WRITES");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "ids"), read_file(dir / "ids1"));
  EXPECT_EQ(read_file(dir / "offsets"), read_file(dir / "offsets1"));
  unsigned long long calls = 0;
  int ranks = 0;
  for (std::size_t at = result.err.find("pwrite calls: "); at != std::string::npos;
       at = result.err.find("pwrite calls: ", at + 1)) {
    calls += std::strtoull(result.err.c_str() + at + 14, nullptr, 10);
    ++ranks;
  }
  EXPECT_EQ(ranks, 2) << result.err;
  EXPECT_LT(calls, 1000u) << "a pwrite() a line end";
}

TEST_F(DistributedRunTest, FailuresAreReportedOnceWithStatusOne) {
  TempDir dir;
  write_file(dir / "input", "some words and more words\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Case cases[] = {
      {"an ID file that is a FIFO nobody reads: refused, not waited for",
       {dir / "input", dir / "fifo", dir / "vocab"},
       "Error opening Files\nwordids-mpi: ID file '" + dir / "fifo" + "' must be a regular file that every rank can "
       "write\n"},
      {"an input that does not tell its size",
       {"/proc/version", dir / "ids", dir / "vocab"},
       "Error opening Files\nwordids-mpi: input file '/proc/version' does not tell its size (as the proc file "
       "system's files do not): convert it with wordids\n"},
      {"missing input",
       {dir / "missing", dir / "ids", dir / "vocab"},
       "Error opening Files\nwordids-mpi: cannot open input file '" + dir / "missing" +
           "': No such file or directory\n"},
      {"output in a missing directory",
       {dir / "input", dir / "no/ids", dir / "vocab"},
       "Error opening Files\nwordids-mpi: cannot open ID file '" + dir / "no/ids" +
           "': No such file or directory\n"},
      {"a pipe as input",
       {"/dev/stdin", dir / "ids", dir / "vocab"},
       "Error opening Files\nwordids-mpi: input file '/dev/stdin' must be a regular file that every rank can "
       "read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = mpirun(3, c.args);
    EXPECT_NE(result.exit_status, 0);
    // mpirun adds a note of its own that a rank ended with a status.
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.err.find("Error opening Files", 1), std::string::npos) << "once: " << result.err;
    EXPECT_FALSE(fs::exists(dir / "ids"));
    EXPECT_FALSE(fs::exists(dir / "vocab"));
  }
}

TEST_F(DistributedRunTest, TheHelpAndTheManualPageNameEveryOptionOfTheTable) {
  // Every option of wordids but --decode is wordids-mpi's too: its --help
  // and its manual page name each (the manual page with roff's "\-").
  TempDir dir;
  const ProcessResult help = testing::run_shell(std::string("'") + WORDIDS_MPI_BINARY + "' --help", dir.path());
  ASSERT_EQ(help.exit_status, 0);
  const std::string page = read_file(WORDIDS_SOURCE_DIR "/doc/wordids-mpi.1");
  for (const OptionRow& row : option_table()) {
    if (std::string_view(row.name) == "decode") continue;
    SCOPED_TRACE(row.name);
    std::string roff = "\\-\\-";
    for (const char c : std::string_view(row.name)) {
      if (c == '-') roff += "\\";
      roff += c;
    }
    EXPECT_NE(help.out.find(std::string("--") + row.name), std::string::npos);
    EXPECT_NE(page.find(roff), std::string::npos) << roff;
  }
}

TEST_F(DistributedRunTest, HelpAndVersionReportAFailedWrite) {
  // As wordids: --help and --version to a full disk say so, with status 1;
  // to a pipe, status 0. Run on its own, a singleton: under mpirun, the
  // ranks write to mpirun's pipes, and mpirun to the file.
  TempDir dir;
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const std::string command = std::string("'") + WORDIDS_MPI_BINARY + "' " + option;
    const ProcessResult full = testing::run_shell(command + " > /dev/full; echo \"status $?\" >&2", dir.path());
    EXPECT_NE(full.err.find("wordids-mpi: error writing standard output: No space left on device"), std::string::npos)
        << full.err;
    EXPECT_EQ(full.err.find("status 0"), std::string::npos) << full.err;
    const ProcessResult fine = testing::run_shell(command + " | head -c 11", dir.path());
    EXPECT_EQ(fine.exit_status, 0);
    EXPECT_EQ(fine.out, std::string(option) == "--version" ? "wordids-mpi" : "Usage: mpir");
  }
}

TEST_F(DistributedRunTest, AScratchFilePastTheFileSizeLimitIsReported) {
  // Under `ulimit -f` (10 MB: MPI's start-up writes files of its own), a
  // rank's scratch files, 4 bytes a token, outgrow the limit: a write fails
  // with EFBIG and the run says so, where it once crashed on the report.
  TempDir dir;
  // Tokens of one letter, 100 a line: 6 M of them, 3 M a rank.
  std::string input;
  for (int line = 0; line < 60'000; ++line) {
    for (int token = 0; token < 100; ++token) input += "a ";
    input.back() = '\n';
  }
  write_file(dir / "input", input);
  const ProcessResult result = testing::run_wordids(
      {"-c", "ulimit -f 20000 && exec \"$0\" --oversubscribe -n 2 \"$1\" \"$2\" \"$3\" \"$4\"", WORDIDS_MPIEXEC,
       WORDIDS_MPI_BINARY, dir / "input", dir / "ids", dir / "vocab"},
      {.binary = "/bin/sh"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_TRUE(result.err.starts_with("wordids-mpi: error writing the scratch files of rank ")) << result.err;
  EXPECT_NE(result.err.find("ID file '" + (dir / "ids") + "': File too large"),
            std::string::npos)
      << result.err;
}

TEST_F(DistributedRunTest, TheWordLimitStopsWhereWordidsStops) {
  TempDir dir;
  write_file(dir / "input", "a b a c\nb a\nd a b e f\ng h\n");
  for (int ranks = 1; ranks <= 4; ++ranks) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const ProcessResult result =
        mpirun(ranks, {dir / "input", dir / "ids", dir / "vocab"}, WORDIDS_MPI_SMALL_LIMIT);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_TRUE(result.err.starts_with("wordids-mpi: too many distinct words in input file '" +
                                       dir / "input" + "': the limit is 3\n"))
        << result.err;
    EXPECT_EQ(read_file(dir / "ids"), " 0 1 0 2\n 1 0\n") << "the ids before the fourth word";
    EXPECT_EQ(read_file(dir / "vocab"), "");
  }
}

TEST_F(DistributedRunTest, AReadFaultKeepsWhatWordidsKeeps) {
  // In the test builds of both programs: reads that fail with EIO at a
  // byte, as a bad sector does, in a short word, in a word longer than
  // many slices, and between a CR and its LF; an input cut to 150,000
  // bytes by the first read past them. wordids-mpi must write what wordids
  // writes (the whole words before the error, the bytes still there) on
  // every rank count, and say the same once.
  struct Case {
    const char* variable;
    std::size_t at;
  };
  std::string input;
  while (input.size() < 100'000) input += "words to read\r\n";
  input += std::string(3000, 'L') + " after\n";
  while (input.size() < 200'000) input += "more words ";
  const std::size_t long_word = input.find('L');
  const Case cases[] = {
      {"WORDIDS_TEST_FAIL_READS_AT", 60'003},
      {"WORDIDS_TEST_FAIL_READS_AT", input.find("\r\n", 70'000) + 1},
      {"WORDIDS_TEST_FAIL_READS_AT", long_word + 2500},
      {"WORDIDS_TEST_TRUNCATE_AT", 150'000},
  };
  for (const Case& c : cases) {
    for (const bool lines : {false, true}) {
      std::string trace = c.variable;
      trace += '=';
      trace += std::to_string(c.at);
      trace += lines ? " --lines -T 2" : "";
      SCOPED_TRACE(trace);
      TempDir dir;
      const auto args_for = [&](const std::string& suffix) {
        std::vector<std::string> args = {"--offsets=" + dir / ("offsets" + suffix)};
        if (lines) args.insert(args.end(), {"--lines", "-T", "2"});
        args.insert(args.end(), {dir / "input", dir / ("ids" + suffix), dir / ("vocab" + suffix)});
        return args;
      };
      ::setenv(c.variable, std::to_string(c.at).c_str(), 1);
      write_file(dir / "input", input);
      const ProcessResult expected = testing::run_wordids(args_for("1"), {.binary = WORDIDS_FAILING_READS_BINARY});
      ASSERT_EQ(expected.exit_status, 1);
      ASSERT_GT(read_file(dir / "ids1").size(), 1000u) << "the bytes before the fault are kept";
      const std::string message = expected.err.substr(std::string("wordids").size());
      for (const int ranks : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        write_file(dir / "input", input);
        const ProcessResult result = mpirun(ranks, args_for("n"), WORDIDS_MPI_FAILING_READS);
        EXPECT_NE(result.exit_status, 0);
        EXPECT_TRUE(result.err.starts_with("wordids-mpi" + message)) << result.err;
        EXPECT_EQ(result.err.find("wordids-mpi:", 1), std::string::npos) << "once: " << result.err;
        for (const char* file : {"ids", "offsets", "vocab"}) {
          const std::string name = file;
          EXPECT_TRUE(read_file(dir / (name + "n")) == read_file(dir / (name + "1"))) << file;
        }
      }
      ::unsetenv(c.variable);
    }
  }
}

TEST_F(DistributedRunTest, RefusedWordsStopWhereWordidsStops) {
  // An unknown word of a frozen vocabulary, and an id past u16, in the
  // middle of the input: the ids before it on every rank count, and the
  // same message.
  TempDir dir;
  std::string input;
  for (int i = 0; i < 70000; ++i) {
    input += 'w';
    input += std::to_string(i % 65536);
    input += i % 9 == 0 ? '\n' : ' ';
  }
  input += "w65536 zebra w1\n";
  write_file(dir / "input", input);
  std::string base;
  for (int i = 0; i < 65536; ++i) {
    base += 'w';
    base += std::to_string(i);
    base += '\n';
  }
  write_file(dir / "base", base);
  const std::vector<std::vector<std::string>> option_sets = {
      {"--ids-format=u16", "--offsets=" + dir / "offsets"},
      {"--vocabulary-in=" + dir / "base", "--frozen"},
  };
  for (const auto& options : option_sets) {
    std::vector<std::string> single = options;
    single.insert(single.end(), {dir / "input", dir / "ids1", dir / "vocab1"});
    const ProcessResult expected = testing::run_wordids(single);
    ASSERT_EQ(expected.exit_status, 1);
    std::string message = expected.err;
    message.replace(0, 7, "wordids-mpi");
    const std::string offsets = options[0] == "--ids-format=u16" ? read_file(dir / "offsets") : "";
    for (int ranks : {1, 3}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks, " + options[0]);
      std::vector<std::string> args = options;
      args.insert(args.end(), {dir / "input", dir / "ids", dir / "vocab"});
      const ProcessResult result = mpirun(ranks, args);
      EXPECT_NE(result.exit_status, 0);
      EXPECT_TRUE(result.err.starts_with(message)) << result.err << "\nexpected: " << message;
      EXPECT_EQ(read_file(dir / "ids"), read_file(dir / "ids1"));
      if (!offsets.empty()) {
        EXPECT_EQ(read_file(dir / "offsets"), offsets);
      }
      EXPECT_EQ(read_file(dir / "vocab"), "");
    }
  }
}

TEST_F(DistributedRunTest, OptionAndVocabularyFaultsAreReportedAsWordidsReportsThem) {
  // The checks of the options against each other and against the starting
  // vocabulary, through both programs: the same status, the same message
  // and the same files. Each rank loads the words it owns: a duplicate far
  // down the file, seen by its owner, is named by the same lines as wordids
  // names it; an --unknown id that is the vocabulary's size is refused.
  TempDir dir;
  write_file(dir / "input", "w1 w2 w3 other\n");
  std::string base;
  for (int i = 0; i < 5000; ++i) {
    base += 'w';
    base += std::to_string(i);
    base += '\n';
  }
  std::string duplicate = base;
  duplicate += "w4321\n";
  std::string duplicate_crlf = "x\r\n";
  duplicate_crlf += base;
  duplicate_crlf += "x\n";
  std::string past_u16;
  for (int i = 0; i < 65537; ++i) {
    past_u16 += 'u';
    past_u16 += std::to_string(i);
    past_u16 += '\n';
  }
  struct Case {
    const char* name;
    std::optional<std::string> vocabulary;  // the starting vocabulary, if any
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"a duplicate", duplicate, {}},
      {"a duplicate with CR LF", duplicate_crlf, {}},
      {"an empty line", "a\n\nb\n", {}},
      {"an unknown id past the vocabulary", base, {"--frozen", "--unknown=5000"}},
      {"the last id", base, {"--frozen", "--unknown=4999"}},
      {"an unknown word the vocabulary lacks", base, {"--frozen", "--unknown=<none>"}},
      {"a frozen vocabulary's unknown word", base, {"--frozen"}},
      {"a frozen vocabulary's unknown word dropped", base, {"--frozen", "--unknown=drop", "--lines"}},
      {"u16 and 65,537 starting words", past_u16, {"--ids-format=u16"}},
      {"--frozen without a starting vocabulary", std::nullopt, {"--frozen"}},
      {"--unknown without --frozen", base, {"--unknown=drop"}},
      {"no threads", std::nullopt, {"-T", "0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    if (c.vocabulary) {
      write_file(dir / "base", *c.vocabulary);
      args.insert(args.begin(), "--vocabulary-in=" + dir / "base");
    }
    args.insert(args.end(), {dir / "input", dir / "ids", dir / "vocab"});
    fs::remove(dir / "ids");
    fs::remove(dir / "vocab");
    const ProcessResult expected = testing::run_wordids(args);
    const bool wrote = fs::exists(dir / "ids");
    const std::string expected_ids = wrote ? read_file(dir / "ids") : "";
    const std::string expected_vocab = wrote ? read_file(dir / "vocab") : "";
    std::string message = expected.err;
    if (!message.empty()) message.replace(0, 7, "wordids-mpi");
    for (const int ranks : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ranks) + " ranks");
      fs::remove(dir / "ids");
      fs::remove(dir / "vocab");
      const ProcessResult result = mpirun(ranks, args);
      EXPECT_EQ(result.exit_status, expected.exit_status) << result.err;
      // The usage that follows a usage error is each program's own.
      EXPECT_EQ(testing::first_line(result.err), testing::first_line(message)) << result.err;
      ASSERT_EQ(fs::exists(dir / "ids"), wrote);
      if (wrote) {
        EXPECT_EQ(read_file(dir / "ids"), expected_ids);
        EXPECT_EQ(read_file(dir / "vocab"), expected_vocab);
      }
    }
  }
}

TEST_F(DistributedRunTest, VocabulariesByCountMatchWordidsOnEveryRankCount) {
  // The ranks choose, order and count the words together, none holding
  // them all: ties at the cut of --max-words spread over the ranks, counts
  // that reach the minimum only summed over them, lines (documents) that
  // run over many rounds and ranges, or none at all, and a replacement
  // that is a word of the input too.
  std::mt19937 random(9090);
  const auto zipf_words = [&random](std::size_t size, unsigned line_every) {
    std::string text;
    while (text.size() < size) {
      const unsigned rank = static_cast<unsigned>(random() % 200) * static_cast<unsigned>(random() % 200) / 200;
      if (rank % 11 == 0) {
        text += "<unk>";
      } else {
        text += 'w';
        text += std::to_string(rank);
      }
      const unsigned gap = static_cast<unsigned>(random() % line_every);
      text += gap == 0 ? "\r\n" : gap == 1 ? "\n" : gap == 2 ? " \n" : " ";
    }
    return text;
  };
  const std::vector<std::string> inputs = {
      "",
      "a b a\n\nb c",
      zipf_words(6000, 8),      // short lines
      zipf_words(6000, 3000),   // lines of kilobytes, over many rounds
      zipf_words(3000, 1u << 30),  // no line end at all
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {"--min-count=3", "--counts=COUNTS"},
      {"--min-count=2", "--order=count", "--lines", "--document-counts=DOCUMENTS"},
      {"--max-words=12", "--counts=COUNTS", "--document-counts=DOCUMENTS"},
      {"--max-words=9", "--order=count", "--ids-format=npy", "--offsets=OFFSETS", "--lines"},
      {"--order=count", "--counts=COUNTS", "-T", "2"},
      {"--lines", "--document-counts=DOCUMENTS", "--counts=COUNTS"},
      {"--vocabulary-in=BASE", "--min-count=4", "--unknown=<unk>", "--lines", "--counts=COUNTS",
       "--document-counts=DOCUMENTS"},
      {"--vocabulary-in=BASE", "--max-words=6", "--unknown=1", "--order=count", "--ids-format=u32",
       "--counts=COUNTS"},
      {"--vocabulary-in=BASE", "--frozen", "--unknown=drop", "--lines", "--document-counts=DOCUMENTS"},
      {"--min-count=1000000", "--counts=COUNTS", "--document-counts=DOCUMENTS", "--verbose", "--no-progress"},
      {"--ids-format=u16", "--max-words=20", "--min-count=2", "--verbose", "--no-progress"},
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TempDir dir;
    write_file(dir / "input", inputs[i]);
    write_file(dir / "base", "<unk>\nw1\r\nzzz\n");
    for (const auto& options : option_sets) {
      const auto args_for = [&](const std::string& suffix) { return run_args(options, dir, suffix); };
      const std::vector<std::string> written = {"ids", "vocab", "counts", "documents", "offsets"};
      for (const std::string& file : written) fs::remove(dir / (file + "1"));
      const ProcessResult single = testing::run_wordids(args_for("1"));
      ASSERT_EQ(single.exit_status, 0) << single.err;
      // Every rank count for every other pair of input and options.
      const std::size_t set = static_cast<std::size_t>(&options - option_sets.data());
      const std::vector<int> rank_counts = (i + set) % 2 == 0 ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{3};
      for (const int ranks : rank_counts) {
        SCOPED_TRACE("input " + std::to_string(i) + ", " + std::to_string(ranks) + " ranks, " +
                     ::testing::PrintToString(options));
        for (const std::string& file : written) fs::remove(dir / file);
        const ProcessResult result =
            mpirun(ranks, args_for(""), ranks % 2 == 1 ? WORDIDS_MPI_SMALL_ROUNDS : WORDIDS_MPI_BINARY);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        for (const std::string& file : written) {
          ASSERT_EQ(fs::exists(dir / file), fs::exists(dir / (file + "1"))) << file;
          if (fs::exists(dir / file)) {
            EXPECT_TRUE(read_file(dir / file) == read_file(dir / (file + "1"))) << file;
          }
        }
        // The pruned words and occurrences, as wordids says them.
        const std::size_t pruned = single.err.find("pruned ");
        if (pruned != std::string::npos) {
          EXPECT_NE(result.err.find(single.err.substr(pruned, single.err.find('\n', pruned) - pruned)),
                    std::string::npos)
              << result.err;
        }
      }
    }
  }
}

TEST_F(DistributedRunTest, ByCountRefusalsAreWordids) {
  // Words kept past u16, named and stopped at as wordids does; a starting
  // vocabulary larger than the cap, before any output is touched.
  TempDir dir;
  std::string input;
  // 70,000 distinct words; those that appear later appear more often, so
  // that by count the first token past u16 is not the word of id 65,536.
  for (int w = 0; w < 70'000; ++w) {
    input += 'v';
    input += std::to_string(w);
    input += w % 7 == 0 ? '\n' : ' ';
  }
  for (int w = 60'000; w < 70'000; ++w) {
    input += 'v';
    input += std::to_string(w);
    input += ' ';
  }
  write_file(dir / "input", input);
  write_file(dir / "base", "a\nb\nc\n");
  const std::vector<std::vector<std::string>> option_sets = {
      {"--ids-format=u16", "--order=count", "--lines", "--offsets=" + dir / "offsets"},
      {"--ids-format=u16", "--min-count=1"},
      {"--vocabulary-in=" + dir / "base", "--max-words=2"},
  };
  for (const auto& options : option_sets) {
    std::vector<std::string> single = options;
    single.insert(single.end(), {dir / "input", dir / "ids1", dir / "vocab1"});
    write_file(dir / "ids1", "kept");
    const ProcessResult expected = testing::run_wordids(single);
    ASSERT_EQ(expected.exit_status, 1) << expected.err;
    const std::string expected_ids = read_file(dir / "ids1");
    const std::string expected_offsets = fs::exists(dir / "offsets") ? read_file(dir / "offsets") : "";
    for (const int ranks : {1, 3}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks, " + ::testing::PrintToString(options));
      std::vector<std::string> args = options;
      args.insert(args.end(), {dir / "input", dir / "ids", dir / "vocab"});
      write_file(dir / "ids", "kept");
      const ProcessResult result = mpirun(ranks, args);
      EXPECT_EQ(result.exit_status, 1);
      std::string message = expected.err;
      message.replace(0, 7, "wordids-mpi");
      EXPECT_TRUE(result.err.starts_with(message)) << result.err << "\nexpected: " << message;
      EXPECT_TRUE(read_file(dir / "ids") == expected_ids);
      if (!expected_offsets.empty()) {
        EXPECT_TRUE(read_file(dir / "offsets") == expected_offsets);
      }
    }
  }
}

// A list's files and compressed ones (--files0-from, --decompress,
// --file-offsets), written as f0, f1, ... in `dir` (compressed with each
// tool in turn when `compress`), with the NUL-separated list of their
// names as "list".
void write_listed_files(const TempDir& dir, const std::vector<std::string>& files, bool compress) {
  static constexpr const char* kCompressors[][2] = {
      {"gzip -c", ".gz"}, {"zstd -q -c", ".zst"}, {"xz -c", ".xz"}, {"bzip2 -c", ".bz2"}};
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = "f";
    name += std::to_string(i);
    write_file(dir / name, files[i]);
    // Every other file compressed: ranks cut the plain ones and take the
    // others whole.
    if (compress && i % 2 == 1) {
      const auto& [command, suffix] = kCompressors[(i / 2) % 4];
      const std::string packed = name + suffix;
      ASSERT_EQ(
          testing::run_shell(std::string(command) + " " + name + " > " + packed, dir.path()).exit_status, 0);
      name = packed;
    }
    list += dir / name;
    list += '\0';
  }
  write_file(dir / "list", list);
}

// The arguments of a run over the list in `dir` with `options`, the files
// named in capitals as run_args() names them, and the per-file index
// INDEX; its outputs with `suffix`.
std::vector<std::string> list_args(const std::vector<std::string>& options, const TempDir& dir,
                                   const std::string& suffix) {
  std::vector<std::string> args = run_args(options, dir, suffix);
  args.erase(args.end() - 3);  // no INPUT
  args.insert(args.begin(), {"--files0-from=" + dir / "list", "--file-offsets=" + dir / ("index" + suffix)});
  return args;
}

TEST_F(DistributedRunTest, ListsAndCompressedFilesMatchWordidsOnEveryRankCount) {
  std::mt19937 random(2718);
  std::string zipf;
  while (zipf.size() < 30'000) {
    const unsigned rank = static_cast<unsigned>(random() % 300) * static_cast<unsigned>(random() % 300) / 300;
    zipf += 'w';
    zipf += std::to_string(rank);
    zipf += random() % 8 == 0 ? "\n" : " ";
  }
  // Boundaries of every kind: inside a word, after a CR, before an LF,
  // empty files (first, between, last), files without a final line feed,
  // a file of one digit-initial word, CR LF across two files, a line feed
  // first in the first file with bytes; and files of many rounds, one much
  // larger than the others, which the ranks cut.
  const std::vector<std::vector<std::string>> inputs = {
      {},
      {"", ""},
      {"", "a", "", ""},
      {"hel", "lo world\n", "again"},
      {"a b\r", "\nc d\r\n", "e\r"},
      {"", "\nx\n", "\n\n", "y"},
      {"7up", "9", "a 1b\n"},
      {zipf.substr(0, 100), zipf.substr(100, 20'000), "", zipf.substr(20'100, 3000), zipf.substr(23'100)},
      {zipf.substr(0, 29'000), "tail", zipf.substr(29'000)},
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--lines", "--counts=COUNTS"},
      {"-T", "2", "--ids-format=npy", "--offsets=OFFSETS"},
      {"--order=count", "--min-count=2", "--document-counts=DOCUMENTS", "--lines"},
      {"--vocabulary-in=BASE", "--frozen", "--unknown=drop", "--ids-format=u16"},
  };
  const std::vector<std::string> written = {"ids", "vocab", "counts", "offsets", "documents", "index"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const bool compress : {false, true}) {
      TempDir dir;
      write_listed_files(dir, inputs[i], compress);
      write_file(dir / "base", "a\nw1\nw2\nx\n");
      for (std::size_t set = 0; set < option_sets.size(); ++set) {
        std::vector<std::string> options = option_sets[set];
        if (compress) options.push_back("--decompress");
        for (const std::string& file : written) fs::remove(dir / (file + "1"));
        const ProcessResult single = testing::run_wordids(list_args(options, dir, "1"));
        ASSERT_EQ(single.exit_status, 0) << single.err;
        // Two rank counts for each input and options, all four in turn; odd
        // counts in rounds of a few hundred bytes.
        for (const int ranks :
             {static_cast<int>((i + set) % 4) + 1, static_cast<int>((i + set + 2) % 4) + 1}) {
          SCOPED_TRACE("input " + std::to_string(i) + (compress ? " compressed, " : ", ") +
                       std::to_string(ranks) + " ranks, " + ::testing::PrintToString(options));
          for (const std::string& file : written) fs::remove(dir / file);
          const ProcessResult result = mpirun(ranks, list_args(options, dir, ""),
                                              ranks % 2 == 1 ? WORDIDS_MPI_SMALL_ROUNDS : WORDIDS_MPI_BINARY);
          ASSERT_EQ(result.exit_status, 0) << result.err;
          EXPECT_EQ(result.err, "");
          for (const std::string& file : written) {
            ASSERT_EQ(fs::exists(dir / file), fs::exists(dir / (file + "1"))) << file;
            if (fs::exists(dir / file)) {
              EXPECT_TRUE(read_file(dir / file) == read_file(dir / (file + "1"))) << file;
            }
          }
        }
      }
    }
  }
}

TEST_F(DistributedRunTest, JsonLinesMatchWordidsOnEveryRankCount) {
  // Shards of records, some compressed, through a list and alone; a bad
  // record stops every rank count where wordids stops, with its message.
  std::mt19937 random(1414);
  std::vector<std::string> shards(5);
  for (std::size_t f = 0; f < shards.size(); ++f) {
    for (int r = 0; r < 300 * static_cast<int>(f); ++r) {
      std::string text;
      for (auto w = random() % 30; w > 0; --w) {
        text += 'w';
        text += std::to_string(random() % 400);
        text += random() % 9 == 0 ? "\\n" : " ";
      }
      shards[f] += r % 11 == 0 ? std::string("{\"id\": 1}\n") : "{\"meta\": {\"t\": \"" + text + "\"}}\r\n";
    }
  }
  const std::vector<std::vector<std::string>> option_sets = {
      {"--json-key=/meta/t"},
      {"--json-key=/meta/t", "-T", "2", "--ids-format=u32", "--offsets=OFFSETS"},
      {"--json-key=/meta/t", "--order=count", "--min-count=2", "--document-counts=DOCUMENTS"},
  };
  const std::vector<std::string> written = {"ids", "vocab", "offsets", "documents", "index"};
  for (const bool bad : {false, true}) {
    TempDir dir;
    std::vector<std::string> files = shards;
    if (bad) files[3] += "{\"meta\": {\"t\": 5}}\n" + shards[1];
    write_listed_files(dir, files, true);
    for (std::vector<std::string> options : option_sets) {
      options.push_back("--decompress");
      for (const std::string& file : written) fs::remove(dir / (file + "1"));
      const ProcessResult single = testing::run_wordids(list_args(options, dir, "1"));
      ASSERT_EQ(single.exit_status, bad ? 1 : 0) << single.err;
      std::string message = testing::first_line(single.err);
      if (bad) message.replace(0, 7, "wordids-mpi");
      for (const int ranks : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks, " + ::testing::PrintToString(options) + (bad ? ", bad" : ""));
        for (const std::string& file : written) fs::remove(dir / file);
        const ProcessResult result = mpirun(ranks, list_args(options, dir, ""),
                                            ranks % 2 == 1 ? WORDIDS_MPI_SMALL_ROUNDS : WORDIDS_MPI_BINARY);
        ASSERT_EQ(result.exit_status, bad ? 1 : 0) << result.err;
        EXPECT_EQ(testing::first_line(result.err), message);
        for (const std::string& file : written) {
          ASSERT_EQ(fs::exists(dir / file), fs::exists(dir / (file + "1"))) << file;
          if (fs::exists(dir / file)) {
            EXPECT_TRUE(read_file(dir / file) == read_file(dir / (file + "1"))) << file;
          }
        }
      }
    }
  }
  // One file of records alone.
  TempDir dir;
  write_file(dir / "input", shards[4]);
  const ProcessResult single = testing::run_wordids({"--json-key=/meta/t", dir / "input", dir / "ids1", dir / "vocab1"});
  ASSERT_EQ(single.exit_status, 0) << single.err;
  for (const int ranks : {1, 3}) {
    const ProcessResult result = mpirun(ranks, {"--json-key=/meta/t", dir / "input", dir / "ids", dir / "vocab"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(read_file(dir / "ids") == read_file(dir / "ids1"));
    EXPECT_TRUE(read_file(dir / "vocab") == read_file(dir / "vocab1"));
  }
}

TEST_F(DistributedRunTest, VerboseCountsTheFilesReadAndTheirBytesAsStored) {
  // The line wordids writes, from the ranks' counts added up: a plain file
  // cut between ranks is one file.
  TempDir dir;
  std::string big;
  for (int w = 0; w < 2000; ++w) big += "word" + std::to_string(w % 97) + ' ';
  write_listed_files(dir, {"a b\n", big, "", big, "c"}, false);
  const std::vector<std::string> options = {"--verbose", "--decompress"};
  const std::string single = testing::run_wordids(list_args(options, dir, "1")).err;
  const std::size_t at = single.find("wordids: read ");
  ASSERT_NE(at, std::string::npos) << single;
  std::string line = single.substr(at, single.find('\n', at) - at);
  line.replace(0, 7, "wordids-mpi");
  for (const int ranks : {2, 3}) {
    const ProcessResult result = mpirun(ranks, list_args(options, dir, ""), WORDIDS_MPI_SMALL_ROUNDS);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err << "\nexpected: " << line;
  }
}

TEST_F(DistributedRunTest, OneInputWithDecompressAndTheIndexIsReadAsWordidsReadsIt) {
  // A compressed input as wordids reads it: its text, no line feed added;
  // several members. A plain one as without --decompress; the per-file
  // index of either, one entry.
  TempDir dir;
  write_file(dir / "a", "one two\r\n three");
  write_file(dir / "b", " four one\n\nfive");
  const std::vector<std::vector<std::string>> option_sets = {{"--decompress"},
                                                             {"--decompress", "--lines", "--counts=COUNTS"}};
  for (const char* make : {"gzip -c a > input && gzip -c b >> input", "cat a b > input"}) {
    ASSERT_EQ(testing::run_shell(make, dir.path()).exit_status, 0);
    for (const std::vector<std::string>& options : option_sets) {
      std::vector<std::string> single = run_args(options, dir, "1");
      single.insert(single.begin(), "--file-offsets=" + dir / "index1");
      ASSERT_EQ(testing::run_wordids(single).exit_status, 0);
      for (const int ranks : {1, 2, 3}) {
        SCOPED_TRACE(std::string(make) + ", " + std::to_string(ranks) + " ranks, " +
                     ::testing::PrintToString(options));
        std::vector<std::string> args = run_args(options, dir, "");
        args.insert(args.begin(), "--file-offsets=" + dir / "index");
        const ProcessResult result = mpirun(ranks, args);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        for (const std::string file : {"ids", "vocab", "index"}) {
          EXPECT_TRUE(read_file(dir / file) == read_file(dir / (file + "1"))) << file;
        }
        if (options.size() > 1) {
          EXPECT_TRUE(read_file(dir / "counts") == read_file(dir / "counts1"));
        }
      }
    }
  }
}

TEST_F(DistributedRunTest, ListFailuresStopWhereWordidsStops) {
  // A compressed file cut short, or corrupt, among others; a word missing
  // from a frozen vocabulary: the same message, status 1, ID file and
  // per-file index as wordids, whichever rank holds the file.
  std::string long_text;
  for (int w = 0; w < 3000; ++w) {
    long_text += 'x';
    long_text += std::to_string(w % 250);
    long_text += w % 11 == 0 ? '\n' : ' ';
  }
  // The long files compressed: f1.gz, f3.zst, f5.xz.
  const std::vector<std::string> files = {"b c\n", long_text, "d e f", long_text, "g h\n", long_text, "z"};
  struct Case {
    const char* name;
    std::string damage;  // a script run in the directory after the files are written
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"truncated gzip", "head -c 300 f1.gz > cut && mv cut f1.gz", {"--decompress"}},
      {"corrupt zstd",
       "printf 'garbage' | dd of=f3.zst bs=1 seek=20 conv=notrunc 2>/dev/null",
       {"--decompress"}},
      {"missing word", "", {"--vocabulary-in=BASE", "--frozen", "--lines"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_listed_files(dir, files, true);
    // The words of the files but "e" and "g".
    std::string base;
    for (int w = 0; w < 250; ++w) {
      base += 'x';
      base += std::to_string(w);
      base += '\n';
    }
    write_file(dir / "base", base + "b\nc\nd\nf\nh\n");
    if (!c.damage.empty()) {
      ASSERT_EQ(testing::run_shell(c.damage, dir.path()).exit_status, 0);
    }
    write_file(dir / "ids1", "kept");
    const ProcessResult single = testing::run_wordids(list_args(c.options, dir, "1"));
    ASSERT_EQ(single.exit_status, 1) << single.err;
    std::string message = testing::first_line(single.err);
    if (std::string(c.name) == "missing word") {
      // The listed file that holds the word (f1.gz, read as it is), and its
      // byte in that file.
      EXPECT_NE(message.find("' at byte 0 of input file '" + dir / "f1.gz" + "' is not in"), std::string::npos)
          << message;
    }
    message.replace(0, 7, "wordids-mpi");
    for (const int ranks : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ranks) + " ranks");
      write_file(dir / "ids", "kept");
      const ProcessResult result = mpirun(ranks, list_args(c.options, dir, ""),
                                          ranks % 2 == 1 ? WORDIDS_MPI_SMALL_ROUNDS : WORDIDS_MPI_BINARY);
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_EQ(testing::first_line(result.err), message);
      EXPECT_TRUE(read_file(dir / "ids") == read_file(dir / "ids1"));
      EXPECT_TRUE(read_file(dir / "index") == read_file(dir / "index1"));
    }
  }
}

TEST_F(DistributedRunTest, AFailureAtTheStartOfAShareKeepsTheFilesBeforeIt) {
  // Nothing whole before the failure in the failing rank's share, but an
  // empty file that ends there: it is in the per-file index, as in
  // wordids'.
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "bad.gz", std::string("\x1f\x8b\x08\x00garbage", 11));
  write_file(dir / "list", dir / "empty" + '\0' + dir / "bad.gz" + '\0');
  const std::vector<std::string> options = {"--decompress"};
  const ProcessResult single = testing::run_wordids(list_args(options, dir, "1"));
  ASSERT_EQ(single.exit_status, 1);
  ASSERT_EQ(read_file(dir / "index1").size(), 8u);
  for (const int ranks : {1, 2}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const ProcessResult result = mpirun(ranks, list_args(options, dir, ""));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(read_file(dir / "index") == read_file(dir / "index1"));
    EXPECT_TRUE(read_file(dir / "ids") == read_file(dir / "ids1"));
  }
}

TEST_F(DistributedRunTest, ListNamesThatEveryRankCannotReadAreRefused) {
  // Checked as wordids checks them, before any output is touched; the
  // standard input, or a FIFO, is not a file every rank can read.
  TempDir dir;
  write_file(dir / "a", "a b\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Names, each ended by a NUL.
  const auto names = [](const std::vector<std::string>& paths) {
    std::string list;
    for (const std::string& path : paths) {
      list += path;
      list += '\0';
    }
    return list;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {names({dir / "a", dir / "missing"}), "Error opening Files\nwordids-mpi: cannot open input file"},
      {names({dir / "a", dir.path()}), "Error opening Files\nwordids-mpi: cannot open input file"},
      {names({"-"}), "input file '-' must be a regular file that every rank can read"},
      {names({dir / "fifo"}), "must be a regular file that every rank can read"},
  };
  for (const auto& [list, message] : cases) {
    SCOPED_TRACE(message);
    write_file(dir / "list", list);
    write_file(dir / "ids", "kept");
    const ProcessResult result = mpirun(2, {"--files0-from=" + dir / "list", dir / "ids", dir / "vocab"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "ids"), "kept");
    EXPECT_FALSE(fs::exists(dir / "vocab"));
  }
}

TEST_F(DistributedRunTest, AKilledRankEndsTheRunWithAFailure) {
  // A rank killed while the run goes on: mpirun ends the others within
  // seconds, with a status that is not 0, and the vocabulary file, which
  // is written last, is not the whole vocabulary. The rank is killed once
  // it holds the input open, past MPI start-up: Open MPI 4.1's mpirun can
  // hang in its own shutdown when a rank dies inside MPI_Init (README).
  // The script waits at most 60 s, so a hang fails here instead of in
  // CTest's timeout.
  TempDir dir;
  std::mt19937 random(9);
  std::string input;
  while (input.size() < (48u << 20)) {
    input += 'w';
    input += std::to_string(random() % 2'000'000);
    input += random() % 9 == 0 ? '\n' : ' ';
  }
  write_file(dir / "input", input);
  ASSERT_EQ(testing::run_wordids({dir / "input", dir / "ids1", dir / "vocab1"}).exit_status, 0);
  std::string script = std::string(WORDIDS_MPIEXEC) + " --oversubscribe -n 3 '" + WORDIDS_MPI_BINARY +
                       "' input ids vocab 2>/dev/null & m=$!\n";
  script +=
      "r=; for i in $(seq 500); do r=$(pgrep -P $m | head -n 1); "
      "[ -n \"$r\" ] && ls -l /proc/$r/fd 2>/dev/null | grep -q '/input$' && break; r=; sleep 0.02; done\n"
      "[ -n \"$r\" ] && kill -9 $r\n"
      "start=$(date +%s); for i in $(seq 600); do kill -0 $m 2>/dev/null || break; sleep 0.1; done\n"
      "if kill -0 $m 2>/dev/null; then echo hung; pkill -9 -P $m; kill -9 $m; fi\n"
      "wait $m; status=$?; echo \"$status $(( $(date +%s) - start )) ${r:-none}\"\n";
  const ProcessResult result = testing::run_shell(script, dir.path());
  ASSERT_EQ(result.out.find("hung"), std::string::npos) << "mpirun did not end within 60 s";
  int status = -1;
  int seconds = -1;
  char killed[32] = {};
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d %31s", &status, &seconds, killed), 3) << result.out;
  ASSERT_STRNE(killed, "none") << "the fixture: a rank to kill";
  EXPECT_NE(status, 0);
  EXPECT_LE(seconds, 30);
  EXPECT_TRUE(!fs::exists(dir / "vocab") || read_file(dir / "vocab") != read_file(dir / "vocab1"))
      << "an incomplete run leaves no whole vocabulary";
}

TEST_F(DistributedRunTest, VerboseTellsEachRanksShareAndAClosedVocabularyTakesNoNewWord) {
  // --verbose: a line for each rank, in rank order; the words the ranks own
  // add up to the distinct words of the whole input, or, with a frozen
  // vocabulary whose missing words are dropped or replaced, to the words
  // of that vocabulary only (the missing ones are kept nowhere); rounds of
  // a few hundred bytes, many a rank.
  TempDir dir;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    input += 'w';
    input += std::to_string(i * 7919 % 1000);
    input += i % 10 == 9 ? '\n' : ' ';
  }
  write_file(dir / "input", input);
  write_file(dir / "base", "w1\nw2\nw3\nnot-in-the-input\n");
  const auto owned_in = [](std::string err) {
    err.erase(std::remove(err.begin(), err.end(), ','), err.end());  // digits grouped with commas
    std::uint64_t owned = 0;
    int lines = 0;
    for (std::size_t at = err.find("rank "); at != std::string::npos; at = err.find("rank ", at + 1)) {
      unsigned rank = 0;
      unsigned long long begin = 0, end = 0, rounds = 0, words = 0;
      if (std::sscanf(err.c_str() + at, "rank %u: bytes %llu to %llu in %llu rounds; owns %llu words", &rank, &begin,
                      &end, &rounds, &words) != 5) {
        continue;
      }
      EXPECT_EQ(rank, static_cast<unsigned>(lines));
      EXPECT_GT(rounds, 1u);
      owned += words;
      ++lines;
    }
    EXPECT_EQ(lines, 3) << err;
    return owned;
  };
  const ProcessResult open = mpirun(3, {"--verbose", dir / "input", dir / "ids", dir / "vocab"},
                                    WORDIDS_MPI_SMALL_ROUNDS);
  ASSERT_EQ(open.exit_status, 0) << open.err;
  EXPECT_EQ(owned_in(open.err), 1000u);
  for (const char* unknown : {"--unknown=drop", "--unknown=w1"}) {
    const ProcessResult closed =
        mpirun(3, {"--verbose", "--vocabulary-in=" + (dir / "base"), "--frozen", unknown, dir / "input",
                   dir / "ids", dir / "vocab"},
               WORDIDS_MPI_SMALL_ROUNDS);
    ASSERT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_EQ(owned_in(closed.err), 4u) << unknown;
  }
}

TEST_F(DistributedRunTest, TheStartingVocabularyIsReplacedOnlyWhenEveryRankSucceeds) {
  TempDir dir;
  std::string input;
  while (input.size() < 100'000) input += "words to read and new ones ";
  write_file(dir / "input", input);
  write_file(dir / "v", "words\r\nto\n");
  const ProcessResult result =
      mpirun(3, {"--vocabulary-in=" + dir / "v", "--counts=" + dir / "counts", dir / "input", dir / "ids", dir / "v"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "v"), "words\nto\nread\nand\nnew\nones\n");
  EXPECT_EQ(read_file(dir / "ids").substr(0, 12), " 0 1 2 3 4 5");
  // A read error on one rank: the file stays as it was, and nothing is left beside it.
  write_file(dir / "v", "words\r\nto\n");
  ::setenv("WORDIDS_TEST_FAIL_READS_AT", "60000", 1);
  const ProcessResult failed =
      mpirun(2, {"--vocabulary-in=" + dir / "v", dir / "input", dir / "ids", dir / "v"}, WORDIDS_MPI_FAILING_READS);
  ::unsetenv("WORDIDS_TEST_FAIL_READS_AT");
  EXPECT_NE(failed.exit_status, 0);
  EXPECT_EQ(read_file(dir / "v"), "words\r\nto\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"counts", "ids", "input", "v"}));
}

}  // namespace
}  // namespace wordids
