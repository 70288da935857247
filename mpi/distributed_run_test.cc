// wordids-mpi under mpirun, on 1 to 4 ranks (more than the machine's cores:
// oversubscribed), against wordids on the same inputs and options: random
// bytes, CR LF and NUL at the ranges' edges, an empty input, fewer words
// than ranks; and its failures, each reported once, with status 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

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
      "a\r\nb\r\n\r\nc \r\n1 2\r\nd\x00e\n",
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
  const std::vector<std::vector<std::string>> option_sets = {{}, {"--lines", "--counts=COUNTS"}, {"-T", "2"}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TempDir dir;
    write_file(dir / "input", inputs[i]);
    for (const auto& options : option_sets) {
      std::vector<std::string> args;
      for (const std::string& option : options)
        args.push_back(option == "--counts=COUNTS" ? "--counts=" + dir / "counts" : option);
      const bool counting = args.size() > 1 && args[1].starts_with("--counts");
      std::vector<std::string> single = args;
      single.insert(single.end(), {dir / "input", dir / "ids1", dir / "vocab1"});
      if (counting) single[1] = "--counts=" + dir / "counts1";
      ASSERT_EQ(testing::run_wordids(single).exit_status, 0);
      for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE("input " + std::to_string(i) + ", " + std::to_string(ranks) + " ranks, " +
                     ::testing::PrintToString(options));
        std::vector<std::string> distributed = args;
        distributed.insert(distributed.end(), {dir / "input", dir / "ids", dir / "vocab"});
        const ProcessResult result = mpirun(ranks, distributed);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "ids"), read_file(dir / "ids1"));
        EXPECT_EQ(read_file(dir / "vocab"), read_file(dir / "vocab1"));
        if (counting) {
          EXPECT_EQ(read_file(dir / "counts"), read_file(dir / "counts1"));
        }
      }
    }
  }
}

TEST_F(DistributedRunTest, FailuresAreReportedOnceWithStatusOne) {
  TempDir dir;
  write_file(dir / "input", "some words and more words\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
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

TEST_F(DistributedRunTest, AReadErrorOnOneRanksRangeIsReported) {
  TempDir dir;
  std::string input;
  while (input.size() < 100'000) input += "words to read ";
  write_file(dir / "input", input);
  ::setenv("WORDIDS_TEST_FAIL_READS_AT", "60000", 1);
  const ProcessResult result =
      mpirun(2, {dir / "input", dir / "ids", dir / "vocab"}, WORDIDS_MPI_FAILING_READS);
  ::unsetenv("WORDIDS_TEST_FAIL_READS_AT");
  EXPECT_NE(result.exit_status, 0);
  EXPECT_TRUE(result.err.starts_with("wordids-mpi: error reading input file '" + dir / "input" +
                                     "': Input/output error\n"))
      << result.err;
  EXPECT_EQ(result.err.find("wordids-mpi:", 1), std::string::npos) << "once: " << result.err;
}

}  // namespace
}  // namespace wordids
