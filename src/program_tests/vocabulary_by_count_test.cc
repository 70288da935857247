// Vocabularies by count through the wordids binary: pruning by count and
// by size, both orders, document counts, the starting vocabulary in front
// and what pruned words become, against the naive model, on one thread and
// four, from a file and a pipe, in every format.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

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
using testing::run_wordids;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Words of a Zipf-like spread, many with equal counts, with CR LF, NUL and
// digit-initial words among them.
std::string zipf_text(std::mt19937& random, std::size_t size) {
  // A text of size zero comes back empty. Otherwise the loop ends after the word and gap that
  // reach the size, so the result can run up to five bytes over it, as when "w298" and a CR LF
  // start at the last byte.
  std::string text;
  while (text.size() < size) {
    // The product of two even draws, scaled back, leans towards small ranks: draws of 150 and 60
    // give 30, and the largest is 299 * 299 / 300 = 298. The compiler may make the two calls in
    // either order, but the product is the same, so a seed still fixes the text.
    const unsigned rank = static_cast<unsigned>(random() % 300) * static_cast<unsigned>(random() % 300) / 300;
    // Rank 0 falls here too, so the digit-initial word takes the place of the most frequent rank
    // as well as of 13, 26 and so on.
    if (rank % 13 == 0) {
      text += "7up";
    } else {
      text += 'w';
      text += std::to_string(rank);
    }
    const unsigned gap = static_cast<unsigned>(random() % 12);
    // Of twelve gaps one is CR LF, one a line feed, one a NUL and nine are spaces. The NUL needs
    // the counted constructor: appended as a literal it would be taken for an empty string.
    text += gap == 0 ? "\r\n" : gap == 1 ? "\n" : gap == 2 ? std::string(1, '\0') : " ";
  }
  return text;
}

// One command line and the same settings spelled out for the model. The two are written by hand,
// so a change to one needs the matching change to the other.
struct Case {
  const char* name;
  std::vector<std::string> options;  // BASE, COUNTS, DOCUMENTS and OFFSETS name files
  // Fields a case does not set keep the model's defaults. The counts and document_counts fields
  // also decide which output files are compared after a run.
  ModelOptions model;
};

// The model converts each input once per case, and that one result is held against every run of
// the binary. The first three inputs get three runs per case and the last gets four, so twelve
// cases make 12 * 13 = 156 runs.
TEST(VocabularyByCountTest, EveryOptionMatchesTheNaiveModelOnEveryPath) {
  std::mt19937 random(2323);
  // These must be the words of the base file written below, in the same order, since the position
  // is the id: <unk> is 0, w1 is 1 and zzz is 2. Of the three, the generated texts can hold just
  // w1.
  const std::vector<std::string> base = {"<unk>", "w1", "zzz"};
  const std::vector<Case> cases = {
      {"a minimum count", {"--min-count=3", "--counts=COUNTS"}, {.counts = true, .min_count = 3}},
      {"a minimum count, by count", {"--min-count=2", "--order=count"}, {.min_count = 2, .order_by_count = true}},
      {"a size cap at a tie", {"--max-words=7", "--counts=COUNTS"}, {.counts = true, .kept_words = 7}},
      {"a size cap, by count, with lines",
       {"--max-words=5", "--order=count", "--lines", "--document-counts=DOCUMENTS"},
       {.lines = true, .kept_words = 5, .order_by_count = true, .document_counts = true}},
      {"by count only", {"--order=count", "--counts=COUNTS"}, {.counts = true, .order_by_count = true}},
      {"document counts only", {"--document-counts=DOCUMENTS"}, {.document_counts = true}},
      {"specials in front, pruned words replaced by a word",
       {"--vocabulary-in=BASE", "--min-count=4", "--unknown=<unk>", "--counts=COUNTS", "--document-counts=DOCUMENTS"},
       {.counts = true, .initial = base, .unknown = ModelOptions::Unknown::kReplace, .unknown_id = 0,
        .min_count = 4, .document_counts = true}},
      {"specials in front, a cap, replaced by an id, binary ids",
       {"--vocabulary-in=BASE", "--max-words=6", "--unknown=2", "--order=count", "--ids-format=u32",
        "--offsets=OFFSETS", "--counts=COUNTS"},
       {.counts = true, .initial = base, .unknown = ModelOptions::Unknown::kReplace, .unknown_id = 2,
        .format = ModelFormat::kU32, .kept_words = 6, .order_by_count = true}},
      {"npy and u16", {"--ids-format=npy", "--offsets=OFFSETS", "--min-count=2"},
       {.format = ModelFormat::kNpy, .min_count = 2}},
      {"u16", {"--ids-format=u16", "--max-words=9", "--order=count"},
       {.format = ModelFormat::kU16, .kept_words = 9, .order_by_count = true}},
      {"every word pruned", {"--min-count=1000000", "--counts=COUNTS", "--document-counts=DOCUMENTS"},
       {.counts = true, .min_count = 1000000, .document_counts = true}},
      {"a frozen vocabulary's document counts",
       {"--vocabulary-in=BASE", "--frozen", "--unknown=drop", "--document-counts=DOCUMENTS"},
       {.initial = base, .frozen = true, .unknown = ModelOptions::Unknown::kDrop, .document_counts = true}},
  };
  // Small, and large enough for many chunks of -T 4, where a word's count
  // reaches the minimum only summed over them.
  const std::vector<std::string> inputs = {"", "a\r\nb b\n\nc", zipf_text(random, 3000), zipf_text(random, 900'000)};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The directory is shared by all cases of one input, so each run writes over the files of the
    // one before, and an output that a case does not ask for may still lie there from an earlier
    // case.
    TempDir dir;
    write_file(dir / "input", inputs[i]);
    // The CR LF after w1 is deliberate: the model starts from plain "w1", so the outputs agree
    // only if the line end is not taken as part of the word.
    write_file(dir / "base", "<unk>\nw1\r\nzzz\n");
    for (const Case& c : cases) {
      const testing::Conversion expected = naive_convert(inputs[i], c.model);
      for (const bool threads : {false, true}) {
        for (const bool piped : {false, true}) {
          // A single-threaded pipe run is made for each input, while a pipe together with -T 4 is
          // left to the last and largest one.
          if (piped && i + 1 < inputs.size() && threads) continue;  // pipes: once per input is enough
          std::string trace = c.name;
          trace += ", input ";
          trace += std::to_string(i);
          trace += threads ? ", -T 4" : "";
          trace += piped ? ", from a pipe" : "";
          SCOPED_TRACE(trace);
          std::string script = piped ? "cat input | \"$W\"" : "\"$W\"";
          if (threads) script += " -T 4";
          // The option is taken by value because the placeholder is replaced in it, and the case
          // must stay intact for the next run.
          for (std::string option : c.options) {
            for (const auto& [name, file] : {std::pair<std::string, std::string>{"BASE", "base"},
                                             {"COUNTS", "counts"},
                                             {"DOCUMENTS", "documents"},
                                             {"OFFSETS", "offsets"}}) {
              // The search is case-sensitive, so in --counts=COUNTS it finds the value and not the
              // option's own name, giving --counts=counts. The names are relative, as the script
              // runs inside the temporary directory.
              if (const std::size_t at = option.find(name); at != std::string::npos) option.replace(at, name.size(), file);
            }
            // Without the single quotes the shell would read the < and > of --unknown=<unk> as
            // redirections. An option that itself held a single quote would break the script.
            script += " '";
            script += option;
            script += '\'';
          }
          script += piped ? " - ids vocab" : " input ids vocab";
          const ProcessResult result = run_shell(script, dir.path());
          // A failed run ends the test here, since comparing whatever files it left would only
          // bury the error text.
          ASSERT_EQ(result.exit_status, 0) << result.err;
          // Comparing inside EXPECT_TRUE keeps a mismatch from printing both ID files, which can
          // be large and binary.
          EXPECT_TRUE(read_file(dir / "ids") == expected.ids) << "ids";
          EXPECT_EQ(read_file(dir / "vocab"), expected.vocabulary);
          if (c.model.counts) {
            EXPECT_EQ(read_file(dir / "counts"), expected.counts);
          }
          if (c.model.document_counts) {
            EXPECT_EQ(read_file(dir / "documents"), expected.document_counts);
          }
          // Offsets are checked whenever the file exists. It has to be removed afterwards, or a
          // later case that does not ask for offsets would be compared with this stale file.
          if (fs::exists(dir / "offsets")) {
            EXPECT_TRUE(read_file(dir / "offsets") == expected.offsets) << "offsets";
            fs::remove(dir / "offsets");
          }
        }
      }
    }
  }
}

TEST(VocabularyByCountTest, MoreWordsKeptThanU16HoldsStopsAtTheFirstPastThem) {
  // 70,000 distinct words, each twice: numbered by count, the ids past
  // 65,535 do not fit u16; a cap of 65,536 makes them fit.
  std::string input;
  // Each line holds ten words, and 70,000 is a multiple of ten, so the text ends in a line feed
  // and the copy appended below starts with a whole word.
  for (int i = 0; i < 70000; ++i) {
    input += 'w';
    input += std::to_string(i);
    input += i % 10 == 9 ? '\n' : ' ';
  }
  // Doubling the text gives every word a count of two, so the order by count is decided by ties
  // throughout.
  input += input;
  TempDir dir;
  write_file(dir / "input", input);
  const testing::Conversion expected =
      naive_convert(input, {.format = ModelFormat::kU16, .order_by_count = true});
  // The refused word and the ids used below mean something only if the model itself stops for this
  // reason, so that is settled first.
  ASSERT_EQ(expected.stop, testing::Conversion::Stop::kKeptPastU16);
  for (const auto& threads : testing::kThreadOptions) {
    const ProcessResult result = run_wordids(
        testing::with(threads, {"--ids-format=u16", "--order=count", dir / "input", dir / "ids", dir / "vocab"}));
    EXPECT_EQ(result.exit_status, 1);
    // The message counts all the kept words, not just those that fit, so the binary must know the
    // total before it reports the first id out of range.
    std::string message = "wordids: 70000 words kept: --ids-format=u16 holds ids up to 65535, and word '";
    message += expected.refused_word;
    message += "' would get id 65536 (keep at most that many with --max-words=65536)\n";
    EXPECT_EQ(result.err, message);
    EXPECT_TRUE(read_file(dir / "ids") == expected.ids) << "the ids before the first past u16";
    // The vocabulary file is there but empty: unlike a refused command line, this run stops after
    // its outputs were opened.
    EXPECT_EQ(read_file(dir / "vocab"), "");

    // With the cap, ids run from 0 to 65,535 and 70,000 - 65,536 = 4,464 words are pruned. The run
    // writes over the files that the failed one left.
    const testing::Conversion capped =
        naive_convert(input, {.format = ModelFormat::kU16, .kept_words = 65536, .order_by_count = true});
    EXPECT_EQ(run_wordids(testing::with(threads, {"--ids-format=u16", "--order=count", "--max-words=65536",
                                                  dir / "input", dir / "ids", dir / "vocab"}))
                  .exit_status,
              0);
    EXPECT_TRUE(read_file(dir / "ids") == capped.ids);
    EXPECT_EQ(read_file(dir / "vocab"), capped.vocabulary);
  }
}

TEST(VocabularyByCountTest, ConflictsAndAStartingVocabularyPastTheCapChangeNothing) {
  TempDir dir;
  write_file(dir / "input", "a b a\n");
  write_file(dir / "base", "x\ny\nz\n");
  // Status 2 marks what the command line alone shows to be wrong. Status 1 marks what depends on
  // the contents of the starting vocabulary, such as its three words against --max-words=2.
  struct Refusal {
    std::vector<std::string> options;
    int status;
    std::string first_line;
  };
  const std::string base = dir / "base";
  const Refusal refusals[] = {
      {{"--vocabulary-in=" + base, "--frozen", "--min-count=2"}, 2,
       "wordids: option '--min-count' does not go with '--frozen'"},
      {{"--vocabulary-in=" + base, "--frozen", "--max-words=9"}, 2,
       "wordids: option '--max-words' does not go with '--frozen'"},
      {{"--vocabulary-in=" + base, "--frozen", "--order=count"}, 2,
       "wordids: option '--order=count' does not go with '--frozen'"},
      {{"--min-count=2", "--unknown=error"}, 2, "wordids: option '--unknown=error' does not go with '--min-count'"},
      {{"--order=size"}, 2, "wordids: invalid --order 'size': give appearance or count"},
      {{"--max-words=-1"}, 2, "wordids: invalid --max-words '-1': give a number of words in decimal"},
      {{"--unknown=drop"}, 2, "wordids: option '--unknown' needs '--frozen', '--min-count' or '--max-words'"},
      {{"--vocabulary-in=" + base, "--max-words=2"}, 1,
       "wordids: initial vocabulary file '" + base + "' has 3 words, more than --max-words=2"},
      {{"--min-count=2", "--unknown=<unk>"}, 2,
       "wordids: option '--unknown' with a word or an id needs '--vocabulary-in'"},
      {{"--vocabulary-in=" + base, "--min-count=2", "--unknown=<unk>"}, 1,
       "wordids: --unknown='<unk>': the word is not in initial vocabulary file '" + base + "'"},
      {{"--vocabulary-in=" + base, "--max-words=5", "--unknown=3"}, 1,
       "wordids: --unknown=3: initial vocabulary file '" + base + "' has 3 words, ids 0 to 2"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.first_line);
    // The ID file is filled again before each refusal, so every case shows for itself that the run
    // left an existing output alone.
    write_file(dir / "ids", "precious ids");
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {dir / "input", dir / "ids", dir / "vocab"});
    const ProcessResult result = run_wordids(args);
    EXPECT_EQ(result.exit_status, r.status);
    // Just the first line is compared, so anything printed after the reason does not matter here.
    EXPECT_EQ(testing::first_line(result.err), r.first_line);
    EXPECT_EQ(read_file(dir / "ids"), "precious ids");
    // The vocabulary file did not exist before, so its absence shows that the refusal came before
    // any output was created.
    EXPECT_FALSE(fs::exists(dir / "vocab"));
  }
}

}  // namespace
}  // namespace wordids
