/*
 * Turns argv into a CommandLine and answers the command lines that need no run.
 * parse_command_line() collects the options with getopt_long(), then checks how they combine, then
 * assigns the paths by their position. The result's action is help, version, usage error or run,
 * and answer_command_line() prints what the first three call for and returns the exit status. The
 * texts come in through a ProgramTexts, so the same code can answer under another program name.
 * Parsing itself prints nothing: an error travels as text in the result until it is reported.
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

#include "run/messages.h"

namespace wordids {

const char* const kUsage =
    "Usage: wordids [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids --decode [OPTION]... ID_FILE VOCABULARY_FILE TEXT\n";

const char* const kHelp =
    "Usage: wordids [OPTION]... INPUT ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids [OPTION]... --files0-from=F ID_FILE VOCABULARY_FILE\n"
    "  or:  wordids --decode [OPTION]... ID_FILE VOCABULARY_FILE TEXT\n"
    "Turn the whitespace-separated words of INPUT into integer word ids: ID_FILE\n"
    "gets a space and the id of every word, in order, with a line end wherever a\n"
    "line feed directly follows a word, and VOCABULARY_FILE gets every distinct\n"
    "word once, line N (from 0) holding the word whose id is N. Words are exact\n"
    "bytes, ids follow first appearance, and words that begin with a digit are\n"
    "dropped. Nothing is written unless every file can be used.\n"
    "\n"
    "With INPUT -, read standard input; with an output -, write standard output.\n"
    "Options come before the paths; '--' ends them.\n"
    "\n"
    "  -T, --threads=N      convert on N threads (0: one per CPU); the files are\n"
    "                         the same byte for byte whatever N is (default 1)\n"
    "      --lines          end an ID line at every line feed of INPUT, so that\n"
    "                         ID line N holds the words of input line N\n"
    "      --counts=FILE    also write FILE: line N holds how many times word N\n"
    "                         occurred\n"
    "      --ids-format=FORMAT  write the ids as FORMAT: text (the default),\n"
    "                         u32 or u16 (4 or 2 bytes each, little-endian), or\n"
    "                         npy (a NumPy .npy file of '<u4')\n"
    "      --offsets=FILE   also write FILE: for every ID line end, the number of\n"
    "                         ids before it, 8 bytes little-endian (a .npy of\n"
    "                         '<u8' with --ids-format=npy)\n"
    "      --vocabulary-in=FILE  start from the vocabulary FILE: its words keep\n"
    "                         their ids, new words follow them; VOCABULARY_FILE\n"
    "                         may be FILE, which is then replaced on success\n"
    "      --frozen         with --vocabulary-in: add no word\n"
    "      --unknown=ACTION  with --frozen, what a word missing from FILE\n"
    "                         becomes: error (stop; the default), drop, a word\n"
    "                         of FILE (such as '<unk>'), or an id; with\n"
    "                         --min-count or --max-words, what a pruned word\n"
    "                         becomes (drop, the default, a word or an id)\n"
    "      --min-count=N    give no id to a new word that occurs fewer than N\n"
    "                         times\n"
    "      --max-words=N    keep at most N words: the starting vocabulary's,\n"
    "                         then the new words that occur most (ties: first\n"
    "                         appearance first)\n"
    "      --order=ORDER    number new words by appearance (the default) or by\n"
    "                         count, highest first (ties: first appearance first)\n"
    "      --document-counts=FILE  also write FILE: line N holds the number of ID\n"
    "                         lines (documents) in which word N occurs\n"
    "      --files0-from=F  read the files named in F (- : standard input),\n"
    "                         each name ended by a NUL byte (find -print0),\n"
    "                         in order, each as if it ended with a line feed;\n"
    "                         then give only ID_FILE and VOCABULARY_FILE\n"
    "      --decompress     inflate inputs that are gzip, zstd, xz or bzip2\n"
    "                         (known by their first bytes); others as they are\n"
    "      --file-offsets=FILE  also write FILE: for each input, the number of\n"
    "                         ids before its end, 8 bytes little-endian (a .npy\n"
    "                         of '<u8' with --ids-format=npy)\n"
    "      --decode         write TEXT from ID_FILE and VOCABULARY_FILE: the words\n"
    "                         of each ID line, one space apart, a line feed for\n"
    "                         each line end (binary ids: from --offsets)\n"
    "      --no-progress    show no status line on a terminal\n"
    "      --verbose        say what the run did, on standard error, at its end\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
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
    "      exactly three paths.\n"
    "\n"
    "Report bugs as issues of the wordids project: see its README.md.\n"
    "Full documentation: man wordids\n";

// Must begin with "wordids": answer_command_line() skips exactly that many characters and puts
// program.name in their place, so the rest has to start with the space before the version.
const char* const kVersion = "wordids " WORDIDS_VERSION
                             "\n"
                             "Copyright (c) 2026 The wordids developers.\n"
                             "License: MIT <https://opensource.org/licenses/MIT>.\n"
                             "This is free software: you are free to change and redistribute it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n";

const ProgramTexts kWordidsTexts{"wordids", kUsage, kHelp};

namespace {

// The flush pushes the buffered text out now, so that a write error such as a full disk is seen
// here and becomes a failure status. Without it fputs() could succeed and the loss go unnoticed.
int print_to_stdout(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    complain("error writing standard output: %s", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

// Prints the error, the short usage and a pointer to --help, in that order. With speak false it
// prints nothing but returns the same status. The error can quote arguments that hold a percent
// sign, so it is passed as the value of a "%s" and never as the format.
int report_usage_error(const std::string& error, const ProgramTexts& program, bool speak) {
  if (speak) {
    complain("%s", error.c_str());
    std::fputs(program.usage, stderr);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program.name);
  }
  return kExitUsage;
}

// Maps the parsed action to output and an exit status. With speak false the status is found
// without printing, so help and version then report success without touching standard output. For
// kRun nothing is printed and kExitSuccess is returned: the run is not started here, so a caller
// has to look at the action to tell it from an answered --help.
int answer_command_line(const CommandLine& command_line, const ProgramTexts& program, bool speak) {
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      return speak ? print_to_stdout(program.help) : kExitSuccess;
    case CommandLine::Action::kVersion:
      // The version text names the program on its first line.
      return speak ? print_to_stdout(program.name + std::string(kVersion + std::strlen("wordids"))) : kExitSuccess;
    case CommandLine::Action::kUsageError:
      return report_usage_error(command_line.error, program, speak);
    case CommandLine::Action::kRun:
      break;
  }
  return kExitSuccess;
}

// Counts the CPUs in the affinity mask of the calling thread, which can be fewer than the machine
// has, for example under taskset. If the mask can't be read, as when the kernel's mask is larger
// than cpu_set_t, the answer is 1, so the result is at least 1 in every case.
unsigned available_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

namespace {

// A thread count in plain decimal, 0 to kMaxThreads.
bool parse_threads(const char* text, unsigned& threads) {
  // strtoul() skips leading spaces and accepts a sign, and would turn "-1" into a huge number.
  // Asking for a digit first refuses these and the empty string.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // errno catches a number too large for unsigned long, and the end pointer catches trailing text:
  // "4x" stops at the x and is refused.
  if (errno != 0 || *end != '\0' || value > kMaxThreads) return false;
  // 0 stands for the CPU count, which was not covered by the range check above, so it is capped
  // afterwards. The stored count is therefore never 0.
  threads = value == 0 ? available_cpus() : static_cast<unsigned>(value);
  if (threads > kMaxThreads) threads = kMaxThreads;
  return true;
}

// An --unknown action: error, drop, an id (decimal digits) or a word.
bool parse_unknown(const char* text, Options& options) {
  // Tries the fixed names first, then an id, then a word, so "error" and "drop" can't be given as
  // replacement words. The options may already be changed when this returns false; the caller then
  // discards them with the usage error.
  const std::string_view value(text);
  if (value.empty()) return false;
  if (value == "error") {
    options.unknown = UnknownWords::Action::kStop;
    return true;
  }
  if (value == "drop") {
    options.unknown = UnknownWords::Action::kDrop;
    return true;
  }
  options.unknown = UnknownWords::Action::kReplace;
  if (value.front() >= '0' && value.front() <= '9') {
    // A word never begins with a digit, so this is an id.
    options.unknown_is_word = false;
    errno = 0;
    char* end = nullptr;
    // Only the syntax and the range of unsigned long long are checked here. Whether the starting
    // vocabulary has such an id can't be known while parsing.
    options.unknown_id = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
  }
  // Words are split at whitespace, so a value that contains any could never match a word of a
  // vocabulary.
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
  }
  options.unknown_is_word = true;
  options.unknown_word = value;
  return true;
}

// A count in plain decimal.
bool parse_count(const char* text, unsigned long long& count) {
  // The leading digit is required for the same reason as in parse_threads(): strtoull() would
  // accept a sign or spaces. 0 is a valid count. The target is written before the checks, so it
  // holds no useful value after false.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  count = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Builds a new CommandLine, so the options gathered before the error are not carried into the
// result.
CommandLine usage_error(std::string error) {
  CommandLine command_line;
  command_line.action = CommandLine::Action::kUsageError;
  command_line.error = std::move(error);
  return command_line;
}

}  // namespace

// Parses in four stages whose order matters: the option loop, then --help and --version, then the
// rules between options, then the number of paths. The file options and paths keep pointers into
// argv, so argv must stay valid as long as the result is used. An optind of 0 makes glibc's getopt
// start afresh, which lets this be called again with another argv. That state is global, so two
// threads must not parse at the same time.
CommandLine parse_command_line(int argc, char* const* argv) {
  enum : int {
    // Long options without a short form start at 1000, above every character code, so that they
    // can't collide with 'T', ':' or '?' in the switch. The others count up from there.
    kHelpOption = 1000,
    kVersionOption,
    kLinesOption,
    kCountsOption,
    kNoProgressOption,
    kVerboseOption,
    kIdsFormatOption,
    kOffsetsOption,
    kVocabularyInOption,
    kFrozenOption,
    kUnknownOption,
    kDecodeOption,
    kMinCountOption,
    kMaxWordsOption,
    kOrderOption,
    kDocumentCountsOption,
    kFiles0FromOption,
    kDecompressOption,
    kFileOffsetsOption
  };
  // The null flag pointers make getopt_long() return the last field of a row, which is the case
  // label in the switch below. The row of zeros ends the table and must stay last.
  static const option kLongOptions[] = {
      {"threads", required_argument, nullptr, 'T'},
      {"lines", no_argument, nullptr, kLinesOption},
      {"counts", required_argument, nullptr, kCountsOption},
      {"no-progress", no_argument, nullptr, kNoProgressOption},
      {"verbose", no_argument, nullptr, kVerboseOption},
      {"ids-format", required_argument, nullptr, kIdsFormatOption},
      {"offsets", required_argument, nullptr, kOffsetsOption},
      {"vocabulary-in", required_argument, nullptr, kVocabularyInOption},
      {"frozen", no_argument, nullptr, kFrozenOption},
      {"unknown", required_argument, nullptr, kUnknownOption},
      {"decode", no_argument, nullptr, kDecodeOption},
      {"min-count", required_argument, nullptr, kMinCountOption},
      {"max-words", required_argument, nullptr, kMaxWordsOption},
      {"order", required_argument, nullptr, kOrderOption},
      {"document-counts", required_argument, nullptr, kDocumentCountsOption},
      {"files0-from", required_argument, nullptr, kFiles0FromOption},
      {"decompress", no_argument, nullptr, kDecompressOption},
      {"file-offsets", required_argument, nullptr, kFileOffsetsOption},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine result;
  Options& options = result.options;
  // '+': the first path ends the options; ':': a missing argument is told
  // apart from an unknown option. getopt's own messages are off, so that
  // every usage error is worded here.
  optind = 0;
  opterr = 0;
  // Keeps the first of --help and --version while the loop goes on, so a bad option after either
  // is still a usage error: "--help --bogus" reports the unknown option.
  int help_or_version = 0;
  // Records that --unknown was given at all. With pruning, an explicit "error" is refused while an
  // absent option means drop, and the stored action alone can't tell the two apart.
  bool unknown_given = false;
  for (;;) {
    const int c = ::getopt_long(argc, argv, "+:T:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'T':
        // On success the count is already final: 0 has been replaced by the number of CPUs.
        if (!parse_threads(optarg, options.threads)) {
          return usage_error(std::string("invalid thread count '") + optarg + "': give 0 to " +
                             std::to_string(kMaxThreads));
        }
        break;
      case kLinesOption:
        options.lines = true;
        break;
      case kCountsOption:
        // getopt_long() accepts "--counts=" and hands over an empty argument, so the empty name is
        // refused here. The other options that take a file do the same.
        if (*optarg == '\0') return usage_error("option '--counts' requires a file");
        options.counts = optarg;
        break;
      case kNoProgressOption:
        options.progress = false;
        break;
      case kVerboseOption:
        options.verbose = true;
        break;
      case kIdsFormatOption:
        if (!parse_id_format(optarg, options.ids_format)) {
          return usage_error(std::string("invalid ID file format '") + optarg + "': give text, u16, u32 or npy");
        }
        break;
      case kOffsetsOption:
        if (*optarg == '\0') return usage_error("option '--offsets' requires a file");
        options.offsets = optarg;
        break;
      case kVocabularyInOption:
        if (*optarg == '\0') return usage_error("option '--vocabulary-in' requires a file");
        options.vocabulary_in = optarg;
        break;
      case kFrozenOption:
        options.frozen = true;
        break;
      case kUnknownOption:
        unknown_given = true;
        if (!parse_unknown(optarg, options)) {
          return usage_error(std::string("invalid --unknown action '") + optarg +
                             "': give error, drop, a word or an id");
        }
        break;
      case kDecodeOption:
        options.decode = true;
        break;
      case kMinCountOption:
        // 0 and 1 are accepted here but don't count as pruning in the checks after the loop.
        if (!parse_count(optarg, options.min_count)) {
          return usage_error(std::string("invalid --min-count '") + optarg + "': give a count in decimal");
        }
        break;
      case kMaxWordsOption:
        if (!parse_count(optarg, options.max_words)) {
          return usage_error(std::string("invalid --max-words '") + optarg + "': give a number of words in decimal");
        }
        // Tells "--max-words=0", a real limit of no words, from the option being absent.
        options.max_words_given = true;
        break;
      case kOrderOption:
        if (std::string_view(optarg) == "appearance") {
          options.order = Options::Order::kAppearance;
        } else if (std::string_view(optarg) == "count") {
          options.order = Options::Order::kCount;
        } else {
          return usage_error(std::string("invalid --order '") + optarg + "': give appearance or count");
        }
        break;
      case kDocumentCountsOption:
        if (*optarg == '\0') return usage_error("option '--document-counts' requires a file");
        options.document_counts = optarg;
        break;
      case kFiles0FromOption:
        if (*optarg == '\0') return usage_error("option '--files0-from' requires a file");
        options.files0_from = true;
        // The list's name takes the place of INPUT, and files0_from says how to read it. Because
        // of this only two paths may follow.
        options.input = optarg;
        break;
      case kDecompressOption:
        options.decompress = true;
        break;
      case kFileOffsetsOption:
        if (*optarg == '\0') return usage_error("option '--file-offsets' requires a file");
        options.file_offsets = optarg;
        break;
      case kHelpOption:
      case kVersionOption:
        if (help_or_version == 0) help_or_version = c;
        break;
      case ':':
        // A missing argument means that the option was the last element of argv and has been
        // consumed, so optind - 1 is its index.
        return usage_error(std::string("option '") + argv[optind - 1] + "' requires an argument");
      default:
        if (optopt != 0)
          return usage_error(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        return usage_error(std::string("unrecognized option '") + argv[optind - 1] + "'");
    }
  }
  // Returning before the checks below lets --help and --version work without paths and beside
  // options that would otherwise conflict.
  if (help_or_version == kHelpOption) {
    result.action = CommandLine::Action::kHelp;
    return result;
  }
  if (help_or_version == kVersionOption) {
    result.action = CommandLine::Action::kVersion;
    return result;
  }
  // This check comes first because the decode checks further down rely on it: --frozen there
  // implies --vocabulary-in.
  if (options.frozen && options.vocabulary_in == nullptr) {
    return usage_error("option '--frozen' needs '--vocabulary-in'");
  }
  // Names the option that makes pruning active, or is null if none does; later messages quote it.
  // A new word occurs at least once, so --min-count=1 can't remove any and doesn't count.
  // "--min-count=1 --unknown=drop" without --frozen is thus a usage error. If both pruning options
  // are active, --min-count is the one named.
  const char* pruning_option = options.min_count > 1 ? "--min-count" : options.max_words_given ? "--max-words" : nullptr;
  if (options.frozen && (pruning_option != nullptr || options.order == Options::Order::kCount)) {
    // A frozen vocabulary takes no new word: nothing to prune or order.
    return usage_error(std::string("option '") + (pruning_option ? pruning_option : "--order=count") +
                       "' does not go with '--frozen'");
  }
  // Without a frozen vocabulary or pruning every new word gets an id, so no word would be left for
  // --unknown to act on.
  if (unknown_given && !options.frozen && pruning_option == nullptr) {
    return usage_error("option '--unknown' needs '--frozen', '--min-count' or '--max-words'");
  }
  if (pruning_option != nullptr) {
    // A pruned word is no error: its tokens are dropped unless --unknown
    // names what they become.
    if (unknown_given && options.unknown == UnknownWords::Action::kStop) {
      return usage_error(std::string("option '--unknown=error' does not go with '") + pruning_option + "'");
    }
    // Puts the pruning default in place of whatever action the options started with. This has to
    // happen before the kReplace check below, which looks at the final action.
    if (!unknown_given) options.unknown = UnknownWords::Action::kDrop;
    // What a pruned word becomes is a word of the starting vocabulary.
    if (options.unknown == UnknownWords::Action::kReplace && options.vocabulary_in == nullptr) {
      return usage_error("option '--unknown' with a word or an id needs '--vocabulary-in'");
    }
  }
  if (options.decode) {
    // Picks the first option in this order that has no meaning when decoding, so one message names
    // one option. --frozen and --unknown need no entry: the checks above let them through only
    // beside --vocabulary-in, --min-count above 1 or --max-words, which are listed. Options left
    // at a value equal to the default, such as --order=appearance, are not noticed.
    const char* conflicting = options.lines                      ? "--lines"
                              : options.counts != nullptr          ? "--counts"
                              : options.vocabulary_in != nullptr   ? "--vocabulary-in"
                              : options.min_count > 0              ? "--min-count"
                              : options.max_words_given            ? "--max-words"
                              : options.order != Options::Order::kAppearance ? "--order"
                              : options.document_counts != nullptr ? "--document-counts"
                              : options.files0_from                ? "--files0-from"
                              : options.decompress                 ? "--decompress"
                              : options.file_offsets != nullptr    ? "--file-offsets"
                                                                   : nullptr;
    if (conflicting != nullptr) {
      return usage_error(std::string("option '") + conflicting + "' does not go with '--decode'");
    }
    // The text format marks line ends in the ID file itself, so a second source for them is
    // refused rather than ignored.
    if (options.offsets != nullptr && options.ids_format == IdFormat::kText) {
      return usage_error("option '--offsets' needs binary ids to decode: text ID files hold their line ends");
    }
  }
  // Parsing stopped at the first path or just after "--", so optind is the index of the first
  // path. For "wordids -T 4 in ids vocab", argc is 6 and optind is 3, which leaves 3 paths.
  const int paths = argc - optind;
  // Decoding is checked first only for the sake of its wording, since its three paths have other
  // names than those of a conversion.
  if (paths != 3 && options.decode) {
    return usage_error(paths < 3 ? "missing path: give ID_FILE, VOCABULARY_FILE and TEXT"
                                 : "too many paths: give exactly ID_FILE, VOCABULARY_FILE and TEXT");
  }
  // --decode was refused beside --files0-from above, so this branch is always a conversion. It
  // returns here because the general check below asks for three paths.
  if (options.files0_from) {
    // The inputs are the list's: no INPUT beside it.
    if (paths != 2) {
      return usage_error(paths < 2 ? "missing path: give ID_FILE and VOCABULARY_FILE"
                                   : "too many paths: with --files0-from, give only ID_FILE and VOCABULARY_FILE");
    }
    options.ids = argv[optind];
    options.vocabulary = argv[optind + 1];
    result.action = CommandLine::Action::kRun;
    return result;
  }
  if (paths != 3) {
    return usage_error(paths < 3 ? "missing path: give INPUT, ID_FILE and VOCABULARY_FILE"
                                 : "too many paths: give exactly INPUT, ID_FILE and VOCABULARY_FILE");
  }
  // Exactly three paths are left at this point. The ID file and the vocabulary come first when
  // decoding, where they are read, and last when converting, where they are written. In the
  // decoding case input is not set, and in the converting case text is not set.
  if (options.decode) {
    options.ids = argv[optind];
    options.vocabulary = argv[optind + 1];
    options.text = argv[optind + 2];
  } else {
    options.input = argv[optind];
    options.ids = argv[optind + 1];
    options.vocabulary = argv[optind + 2];
  }
  result.action = CommandLine::Action::kRun;
  return result;
}

}  // namespace wordids
