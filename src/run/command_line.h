#pragma once

#include <optional>
#include <string>

#include "conversion/unknown_words.h"
#include "input/json_records.h"
#include "ids/id_format.h"
#include "vocabulary/count_rule.h"

namespace wordids {

// Exit statuses of a run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a file could not be opened, read or written
inline constexpr int kExitUsage = 2;

// What the command line asks of a run.
struct Options {
  // INPUT, ID_FILE and VOCABULARY_FILE; to decode, ID_FILE, VOCABULARY_FILE
  // and TEXT, in `ids`, `vocabulary` and `text`.
  const char* input = nullptr;
  const char* ids = nullptr;
  const char* vocabulary = nullptr;
  const char* text = nullptr;
  // Threads that convert; 1 takes the streaming path of one thread.
  unsigned threads = 1;
  bool lines = false;            // every line feed of the input ends an ID line
  const char* counts = nullptr;  // the counts file, if one is wanted
  bool progress = true;          // the status line on a terminal
  bool verbose = false;          // what the run did, on standard error at the end
  IdFormat ids_format = IdFormat::kText;
  const char* offsets = nullptr;  // the offsets file, if one is wanted
  // The vocabulary to start from, and whether it takes new words.
  const char* vocabulary_in = nullptr;
  bool frozen = false;
  // With frozen: what a word missing from the vocabulary becomes. For
  // kReplace, the id (unknown_id) or the word (unknown_word) it gets.
  UnknownWords::Action unknown = UnknownWords::Action::kStop;
  bool unknown_given = false;
  bool unknown_is_word = false;
  std::string unknown_word;
  unsigned long long unknown_id = 0;
  // Turn an ID file back into text.
  bool decode = false;
  // Vocabularies by count: a new word that occurs fewer than min_count
  // times, or past the max_words most frequent, is pruned (its tokens
  // become what `unknown` says, dropped by default); new words numbered
  // by count; the document counts file.
  unsigned long long min_count = 0;
  bool min_count_given = false;
  bool max_words_given = false;
  unsigned long long max_words = 0;
  enum class Order { kAppearance, kCount } order = Order::kAppearance;
  const char* document_counts = nullptr;
  // Corpora as they come: the inputs named in a NUL-separated list (then
  // `input` is the list), compressed inputs inflated, the per-file index.
  bool files0_from = false;
  bool decompress = false;
  const char* file_offsets = nullptr;
  // JSON Lines (--json-key): how every input's records are read; with
  // skip_bad_records, a bad record is skipped rather than a failure.
  std::optional<JsonRecords::Rules> records;
  bool skip_bad_records = false;
  // --help and --version, whichever came first.
  bool help = false;
  bool version = false;
  bool pruning() const { return min_count > 1 || max_words_given; }
  // The run counts every word before it writes an id.
  bool by_count() const { return pruning() || order == Order::kCount || document_counts != nullptr; }
  CountRule count_rule() const {
    return {.min_count = min_count,
            .max_words_given = max_words_given,
            .max_words = max_words,
            .order_by_count = order == Order::kCount};
  }
};

// The most threads -T takes: more than any machine has cores, fewer than
// would exhaust a process's memory for their stacks and chunks.
inline constexpr unsigned kMaxThreads = 1024;

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kUsageError;
  Options options;
  // For a usage error: what was wrong, without the program name.
  std::string error;
};

// Parses `argv` with getopt_long, by the table of options
// (option_table.h), then checks the options against each other. Options
// come first; `--` or the first argument that is not an option ends them,
// so the paths that follow may begin with '-'.
CommandLine parse_command_line(int argc, char* const* argv);

// The texts of --help and --version, and the usage line.
extern const char* const kUsage;
extern const char* const kVersion;
const char* wordids_help();

// What a program of the project says of itself: the name its messages and
// usage lines begin with, its usage line and its --help text.
struct ProgramTexts {
  const char* name;
  const char* usage;
  const char* (*help)();
};
extern const ProgramTexts kWordidsTexts;

// Answers a command line that runs nothing: --help and --version on
// standard output (a failed write, /dev/full say, is reported and gives
// status 1), a usage error on standard error (status 2). `speak` false
// answers with the status alone, for all but one process of a group.
// Returns the exit status.
int answer_command_line(const CommandLine& command_line, const ProgramTexts& program, bool speak = true);
// A usage error found after parsing, reported as parse errors are.
int report_usage_error(const std::string& error, const ProgramTexts& program, bool speak = true);

// The number of CPUs this process may run on, at least 1.
unsigned available_cpus();

}  // namespace wordids
