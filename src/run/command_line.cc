/*
 * Parses a command line into a CommandLine and answers the ones that run nothing.
 * parse_command_line() builds getopt_long's tables from option_table(), lets the row of each
 * option given store its value in Options, then makes the checks of kChecks and takes the paths;
 * the first error ends the parse as a kUsageError. Some checks also settle values that depend on
 * several options, so Options is complete only once the parse has returned kRun.
 * answer_command_line() prints help, version or error text and gives the exit status. Parsing goes
 * through getopt's global variables, so two threads must not parse at once.
 */
#include "run/command_line.h"

#include <getopt.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "run/messages.h"
#include "run/option_table.h"

namespace wordids {

// Serves twice: it opens the --help text and follows the message of a usage error, written as it
// stands, so it has to end with a line feed.
const char* const kUsage =
    "Usage: wordids [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids [OPTION]... --files0-from=LIST ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids --decode [OPTION]... ID_FILE VOCABULARY_FILE TEXT\n";

namespace {

constexpr const char* kHelpBefore =
    "Turn the whitespace-separated words of INPUT into integer word ids: ID_FILE\n"
    "gets a space and the id of every word, in order, with a line end wherever a\n"
    "line feed directly follows a word, and VOCABULARY_FILE gets every distinct\n"
    "word once, line N (from 0) holding the word whose id is N. Words are exact\n"
    "bytes, ids follow first appearance, and words that begin with a digit are\n"
    "dropped. Nothing is written unless every file can be used.\n"
    "\n"
    "With INPUT -, read standard input; with an output -, write standard output.\n"
    "Options come before the paths; '--' ends them.\n"
    "\n";

// These statuses restate kExitSuccess, kExitFailure and kExitUsage in words; a change to one needs
// the other.
constexpr const char* kHelpAfter =
    "\n"
    "Exit status:\n"
    " 0  if the run completed, or for --help and --version;\n"
    " 1  if a file could not be opened (missing, a directory, in a missing\n"
    "      directory), if two of the files are one, if INPUT could not be read\n"
    "      or shrank while it was read, if an output could not be written (a\n"
    "      full disk, a file size limit), if memory ran out, or if there were\n"
    "      more distinct words than ids (2147483647), if a word is missing from\n"
    "      a frozen vocabulary or an id does not fit u16, or if a vocabulary or\n"
    "      ID file to read is malformed;\n"
    " 2  if the command line was wrong: an unknown option, a bad value, or not\n"
    "      exactly three paths (two with --files0-from).\n"
    "\n"
    "Report bugs as issues of the wordids project: see its README.md.\n"
    "Full documentation: man wordids\n";

}  // namespace

const char* wordids_help() {
  // Joined on the first call and kept for the life of the program, so the pointer returned stays
  // valid and callers must not free it.
  static const std::string help = std::string(kUsage) + kHelpBefore + options_help() + kHelpAfter;
  return help.c_str();
}

// Has to begin with "wordids": answer_command_line() skips that many bytes to put another
// program's name there. WORDIDS_VERSION must be a string literal, since it is joined to its
// neighbours at compile time.
const char* const kVersion = "wordids " WORDIDS_VERSION
                             "\n"
                             "Copyright (c) 2026 The wordids developers.\n"
                             "License: MIT <https://opensource.org/licenses/MIT>.\n"
                             "This is free software: you are free to change and redistribute it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n";

const ProgramTexts kWordidsTexts{"wordids", kUsage, wordids_help};

namespace {

int print_to_stdout(const std::string& text) {
  // The flush is part of the check: a short text may only reach stdio's buffer, so fputs() can
  // succeed where the write itself then fails, as on a full disk.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    complain("error writing standard output: %s", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

int report_usage_error(const std::string& error, const ProgramTexts& program, bool speak) {
  if (speak) {
    // The text goes through "%s" because it may quote arguments, and a '%' in one would otherwise
    // be read as a format.
    complain("%s", error.c_str());
    std::fputs(program.usage, stderr);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program.name);
  }
  return kExitUsage;
}

int answer_command_line(const CommandLine& command_line, const ProgramTexts& program, bool speak) {
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      return speak ? print_to_stdout(program.help()) : kExitSuccess;
    case CommandLine::Action::kVersion:
      // The version text names the program on its first line.
      return speak ? print_to_stdout(program.name + std::string(kVersion + std::strlen("wordids"))) : kExitSuccess;
    case CommandLine::Action::kUsageError:
      return report_usage_error(command_line.error, program, speak);
    // Nothing is printed for a run, and the status equals that of a successful --help, so a caller
    // must look at the action to tell them apart.
    case CommandLine::Action::kRun:
      break;
  }
  return kExitSuccess;
}

unsigned available_cpus() {
  cpu_set_t set;
  // Counts the CPUs of the affinity mask, not those of the machine: a process bound to 2 of 16
  // CPUs gets 2. If the mask cannot be read, 1 is the fallback.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

namespace {

// Starts from a fresh CommandLine, so options read before the error do not reach the caller.
CommandLine usage_error(std::string error) {
  CommandLine command_line;
  command_line.action = CommandLine::Action::kUsageError;
  command_line.error = std::move(error);
  return command_line;
}

// The options given, by their rows, in order.
using Given = std::vector<const OptionRow*>;

// The checks of options against each other, in the order they are made;
// each gives the usage error, or nothing.
using Check = std::string (*)(Options& options, const Given& rows);

// Comes first in kChecks, so the later checks can take it that a frozen run has a starting
// vocabulary.
std::string frozen_needs_a_vocabulary(Options& options, const Given&) {
  if (options.frozen && options.vocabulary_in == nullptr) return "option '--frozen' needs '--vocabulary-in'";
  return {};
}

// The option that prunes new words, if any.
const char* pruning_option(const Options& options) {
  // A minimum count of 0 or 1 prunes nothing and gives no name here, while --max-words counts as
  // pruning whatever its value. With both in force, messages name --min-count.
  return options.min_count > 1 ? "--min-count" : options.max_words_given ? "--max-words" : nullptr;
}

std::string frozen_prunes_nothing(Options& options, const Given&) {
  // A frozen vocabulary takes no new word: nothing to prune or order.
  const char* pruning = pruning_option(options);
  if (!options.frozen || (pruning == nullptr && options.order != Options::Order::kCount)) return {};
  return std::string("option '") + (pruning != nullptr ? pruning : "--order=count") + "' does not go with '--frozen'";
}

std::string unknown_needs_a_rule(Options& options, const Given&) {
  // --min-count of 0 or 1 prunes nothing, but a script that sets it from a
  // variable gives --unknown all the same.
  const bool pruning_given = options.min_count_given || options.max_words_given;
  if (options.unknown_given && !options.frozen && !pruning_given) {
    return "option '--unknown' needs '--frozen', '--min-count' or '--max-words'";
  }
  // A frozen run keeps the action it has, kStop unless --unknown chose another; without pruning
  // there is nothing to settle either.
  if (options.frozen || !pruning_given) return {};
  // No name from pruning_option() means that --max-words was not given, so --min-count was, with 0
  // or 1.
  const char* pruning = pruning_option(options) != nullptr ? pruning_option(options) : "--min-count";
  // A pruned word is no error: its tokens are dropped unless --unknown
  // names what they become.
  if (options.unknown_given && options.unknown == UnknownWords::Action::kStop) {
    return std::string("option '--unknown=error' does not go with '") + pruning + "'";
  }
  // The default, kStop, would make a pruned word an error. The field alone cannot tell that
  // default from an explicit --unknown=error, hence the test of unknown_given.
  if (!options.unknown_given) options.unknown = UnknownWords::Action::kDrop;
  // What a pruned word becomes is a word of the starting vocabulary.
  if (options.unknown == UnknownWords::Action::kReplace && options.vocabulary_in == nullptr) {
    return "option '--unknown' with a word or an id needs '--vocabulary-in'";
  }
  return {};
}

std::string decode_takes_its_options(Options& options, const Given& rows) {
  if (!options.decode) return {};
  // Looks at the rows given, not at the values in Options, so an option set to its default value
  // is still refused. The first one on the command line is named.
  for (const OptionRow* row : rows) {
    if (!row->with_decode) return std::string("option '--") + row->name + "' does not go with '--decode'";
  }
  if (options.offsets != nullptr && options.ids_format == IdFormat::kText) {
    return "option '--offsets' needs binary ids to decode: text ID files hold their line ends";
  }
  return {};
}

std::string skipping_needs_records(Options& options, const Given&) {
  if (!options.records) {
    if (options.skip_bad_records) return "option '--skip-bad-records' needs '--json-key'";
    return {};
  }
  // Copied only now because the two options may come in either order, and the records' rules may
  // not have existed when --skip-bad-records was read.
  options.records->skip_bad = options.skip_bad_records;
  // A record is a document: an ID line each, whatever its text holds.
  options.lines = true;
  return {};
}

// The order decides which error is told: --frozen with --min-count=2 and no --vocabulary-in
// reports the missing vocabulary, not the pruning.
constexpr Check kChecks[] = {frozen_needs_a_vocabulary, frozen_prunes_nothing, unknown_needs_a_rule,
                             decode_takes_its_options, skipping_needs_records};

// The paths after the options, by the form of the command line.
std::string take_paths(int argc, char* const* argv, int first, Options& options) {
  const int paths = argc - first;
  const int wanted = options.files0_from && !options.decode ? 2 : 3;
  const char* names = options.decode        ? "ID_FILE, VOCABULARY_FILE and TEXT"
                      : options.files0_from ? "ID_FILE and VOCABULARY_FILE"
                                            : "INPUT, ID_FILE and VOCABULARY_FILE";
  if (paths < wanted) return std::string("missing path: give ") + names;
  if (paths > wanted) {
    std::string error = std::string("too many paths: give exactly ") + names;
    if (options.files0_from && !options.decode) error = "too many paths: with --files0-from, give only " + std::string(names);
    // An option after the paths is taken as a path.
    for (int i = first + 1; i < argc; ++i) {
      // A lone '-' is a real path, standard input or output. For "in ids vocab -x" there are 4
      // paths where 3 are wanted, and the message names '-x'. With the right number of paths this
      // is not looked at, so a path may begin with '-'.
      if (argv[i][0] == '-' && argv[i][1] != '\0') {
        return error + " (options go before the paths: '" + argv[i] + "' was taken as a path)";
      }
    }
    return error;
  }
  // The paths are kept as pointers into argv, which must outlive the Options.
  if (options.decode) {
    options.ids = argv[first];
    options.vocabulary = argv[first + 1];
    options.text = argv[first + 2];
  } else if (options.files0_from) {
    // The inputs are the list's: no INPUT beside it.
    options.ids = argv[first];
    options.vocabulary = argv[first + 1];
  } else {
    options.input = argv[first];
    options.ids = argv[first + 1];
    options.vocabulary = argv[first + 2];
  }
  return {};
}

}  // namespace

CommandLine parse_command_line(int argc, char* const* argv) {
  const std::span<const OptionRow> table = option_table();
  std::vector<option> long_options;
  std::string short_options = "+:";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionRow& row = table[i];
    // Each long option returns 1000 plus its row's index, above any character code, so it cannot
    // be mistaken for a short option's letter: 1002 leads back to table[2].
    long_options.push_back({row.name, row.argument != nullptr ? required_argument : no_argument, nullptr,
                            static_cast<int>(1000 + i)});
    if (row.short_name != 0) {
      short_options += row.short_name;
      if (row.argument != nullptr) short_options += ':';
    }
  }
  // getopt_long() finds the end of the table by this row of zeros.
  long_options.push_back({nullptr, 0, nullptr, 0});
  CommandLine result;
  Options& options = result.options;
  Given rows;
  // '+': the first path ends the options; ':': a missing argument is told
  // apart from an unknown option. getopt's own messages are off, so that
  // every usage error is worded here.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = ::getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
    if (c == -1) break;
    // getopt has already stepped past the option that lacks its argument, so it lies one before
    // optind.
    if (c == ':') return usage_error(std::string("option '") + argv[optind - 1] + "' requires an argument");
    const OptionRow* row = nullptr;
    if (c >= 1000 && static_cast<std::size_t>(c - 1000) < table.size()) {
      row = &table[static_cast<std::size_t>(c - 1000)];
    } else {
      for (const OptionRow& candidate : table) {
        if (candidate.short_name != 0 && candidate.short_name == c) row = &candidate;
      }
    }
    // getopt returns '?' for an option it does not accept, which leaves no row found.
    if (row == nullptr) {
      if (optopt != 0) return usage_error(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
      return usage_error(std::string("unrecognized option '") + argv[optind - 1] + "'");
    }
    std::string error;
    if (!row->read(row->argument != nullptr ? optarg : nullptr, options, error)) return usage_error(error);
    rows.push_back(row);
  }
  // Tested after all options are read but before the checks and the paths: --help needs no paths
  // and ignores conflicts between options, yet an unknown option beside it is still an error.
  if (options.help || options.version) {
    result.action = options.help ? CommandLine::Action::kHelp : CommandLine::Action::kVersion;
    return result;
  }
  for (const Check check : kChecks) {
    std::string error = check(options, rows);
    if (!error.empty()) return usage_error(std::move(error));
  }
  // optind now stands at the first argument after the options, past a '--' if there was one.
  std::string error = take_paths(argc, argv, optind, options);
  if (!error.empty()) return usage_error(std::move(error));
  // The action is kUsageError by default, so a run is asked for only when every step before this
  // has passed.
  result.action = CommandLine::Action::kRun;
  return result;
}

}  // namespace wordids
