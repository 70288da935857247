#include "run/option_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input/json_records.h"
#include "run/command_line.h"

namespace wordids {

namespace {

// A value that must not be empty: a path.
bool read_path(const char* name, const char* value, const char*& to, std::string& error) {
  if (*value == '\0') {
    error = std::string("option '--") + name + "' requires a file";
    return false;
  }
  to = value;
  return true;
}

// A count in plain decimal.
bool parse_count(const char* text, unsigned long long& count) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  count = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

bool read_threads(const char* value, Options& options, std::string& error) {
  unsigned long long threads = 0;
  if (!parse_count(value, threads) || threads > kMaxThreads) {
    error = std::string("invalid thread count '") + value + "': give 0 to " + std::to_string(kMaxThreads);
    return false;
  }
  options.threads = threads == 0 ? available_cpus() : static_cast<unsigned>(threads);
  if (options.threads > kMaxThreads) options.threads = kMaxThreads;
  return true;
}

bool read_ids_format(const char* value, Options& options, std::string& error) {
  if (parse_id_format(value, options.ids_format)) return true;
  error = std::string("invalid ID file format '") + value + "': give text, u16, u32 or npy";
  return false;
}

// An --unknown action: error, drop, an id (decimal digits) or a word.
bool read_unknown(const char* value, Options& options, std::string& error) {
  const std::string_view text(value);
  options.unknown_given = true;
  error = std::string("invalid --unknown action '") + value + "': give error, drop, a word or an id";
  if (text.empty()) return false;
  if (text == "error") {
    options.unknown = UnknownWords::Action::kStop;
    return true;
  }
  if (text == "drop") {
    options.unknown = UnknownWords::Action::kDrop;
    return true;
  }
  options.unknown = UnknownWords::Action::kReplace;
  if (text.front() >= '0' && text.front() <= '9') {
    // A word never begins with a digit, so this is an id.
    options.unknown_is_word = false;
    return parse_count(value, options.unknown_id);
  }
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
  }
  options.unknown_is_word = true;
  options.unknown_word = text;
  return true;
}

bool read_min_count(const char* value, Options& options, std::string& error) {
  options.min_count_given = true;
  if (parse_count(value, options.min_count)) return true;
  error = std::string("invalid --min-count '") + value + "': give a count in decimal";
  return false;
}

bool read_max_words(const char* value, Options& options, std::string& error) {
  options.max_words_given = true;
  if (parse_count(value, options.max_words)) return true;
  error = std::string("invalid --max-words '") + value + "': give a number of words in decimal";
  return false;
}

bool read_order(const char* value, Options& options, std::string& error) {
  if (std::string_view(value) == "appearance") {
    options.order = Options::Order::kAppearance;
  } else if (std::string_view(value) == "count") {
    options.order = Options::Order::kCount;
  } else {
    error = std::string("invalid --order '") + value + "': give appearance or count";
    return false;
  }
  return true;
}

bool read_json_key(const char* value, Options& options, std::string& error) {
  options.records.emplace();
  if (JsonRecords::parse_key(value, options.records->key)) return true;
  error = std::string("invalid --json-key '") + value +
          "': give a field's name, or a JSON Pointer such as /meta/text ('~0' for '~', '~1' for '/')";
  return false;
}

bool read_files0_from(const char* value, Options& options, std::string& error) {
  options.files0_from = true;
  return read_path("files0-from", value, options.input, error);
}

// The first of --help and --version wins.
bool read_help(const char*, Options& options, std::string&) {
  if (!options.version) options.help = true;
  return true;
}
bool read_version(const char*, Options& options, std::string&) {
  if (!options.help) options.version = true;
  return true;
}

// An option that only sets a flag.
template <bool Options::*flag, bool value = true>
bool set(const char*, Options& options, std::string&) {
  options.*flag = value;
  return true;
}

// An option whose value is a file.
#define WORDIDS_FILE_OPTION(function, name, member)                               \
  bool function(const char* value, Options& options, std::string& error) {        \
    return read_path(name, value, options.member, error);                         \
  }
WORDIDS_FILE_OPTION(read_counts, "counts", counts)
WORDIDS_FILE_OPTION(read_offsets, "offsets", offsets)
WORDIDS_FILE_OPTION(read_vocabulary_in, "vocabulary-in", vocabulary_in)
WORDIDS_FILE_OPTION(read_document_counts, "document-counts", document_counts)
WORDIDS_FILE_OPTION(read_file_offsets, "file-offsets", file_offsets)
#undef WORDIDS_FILE_OPTION

constexpr OptionRow kRows[] = {
    {"threads", 'T', "N",
     "convert on N threads (0: one per CPU); the files are the same byte for byte whatever N is (default 1)",
     read_threads, true, nullptr},
    {"lines", 0, nullptr, "end an ID line at every line feed of INPUT, so that ID line N holds the words of input line N",
     set<&Options::lines>, false, nullptr},
    {"counts", 0, "FILE", "also write FILE: line N holds how many times word N occurred", read_counts, false, "file"},
    {"ids-format", 0, "FORMAT",
     "write the ids as FORMAT: text (the default), u32 or u16 (4 or 2 bytes each, little-endian), or npy (a NumPy "
     ".npy file of '<u4')",
     read_ids_format, true, "text u16 u32 npy"},
    {"offsets", 0, "FILE",
     "also write FILE: for every ID line end, the number of ids before it, 8 bytes little-endian (a .npy of '<u8' "
     "with --ids-format=npy)",
     read_offsets, true, "file"},
    {"vocabulary-in", 0, "FILE",
     "start from the vocabulary FILE: its words keep their ids, new words follow them; VOCABULARY_FILE may be FILE, "
     "which is then replaced on success",
     read_vocabulary_in, false, "file"},
    {"frozen", 0, nullptr, "with --vocabulary-in: add no word", set<&Options::frozen>, false, nullptr},
    {"unknown", 0, "ACTION",
     "with --frozen, what a word missing from FILE becomes: error (stop; the default), drop, a word of FILE (such as "
     "'<unk>'), or an id; with --min-count or --max-words, what a pruned word becomes (drop, the default, a word or "
     "an id)",
     read_unknown, false, "error drop"},
    {"min-count", 0, "N", "give no id to a new word that occurs fewer than N times", read_min_count, false, nullptr},
    {"max-words", 0, "N",
     "keep at most N words: the starting vocabulary's, then the new words that occur most (ties: first appearance "
     "first)",
     read_max_words, false, nullptr},
    {"order", 0, "ORDER",
     "number new words by appearance (the default) or by count, highest first (ties: first appearance first)",
     read_order, false, "appearance count"},
    {"document-counts", 0, "FILE",
     "also write FILE: line N holds the number of ID lines (documents) in which word N occurs", read_document_counts,
     false, "file"},
    {"files0-from", 0, "LIST",
     "read the files named in LIST (- : standard input), each name ended by a NUL byte (find -print0), in order, "
     "each as if it ended with a line feed; then give only ID_FILE and VOCABULARY_FILE",
     read_files0_from, false, "file"},
    {"decompress", 0, nullptr,
     "inflate inputs that are gzip, zstd, xz or bzip2 (known by their first bytes); others as they are",
     set<&Options::decompress>, false, nullptr},
    {"file-offsets", 0, "FILE",
     "also write FILE: for each input, the number of ids before its end, 8 bytes little-endian (a .npy of '<u8' with "
     "--ids-format=npy)",
     read_file_offsets, false, "file"},
    {"json-key", 0, "KEY",
     "read every input as JSON Lines, a record a line and a document each: its text is the string of the field KEY "
     "(a name, or a JSON Pointer such as /meta/text), unescaped; a missing or null field is an empty text",
     read_json_key, false, nullptr},
    {"skip-bad-records", 0, nullptr,
     "with --json-key: skip a record that is not a JSON object with a string (or null) KEY, instead of stopping",
     set<&Options::skip_bad_records>, false, nullptr},
    {"decode", 0, nullptr,
     "write TEXT from ID_FILE and VOCABULARY_FILE: the words of each ID line, one space apart, a line feed for each "
     "line end (binary ids: from --offsets)",
     set<&Options::decode>, true, nullptr},
    {"no-progress", 0, nullptr, "show no status line on a terminal", set<&Options::progress, false>, true, nullptr},
    {"verbose", 0, nullptr, "say what the run did, on standard error, at its end", set<&Options::verbose>, true,
     nullptr},
    {"help", 0, nullptr, "display this help and exit", read_help, true, nullptr},
    {"version", 0, nullptr, "output version information and exit", read_version, true, nullptr},
};

// `text` wrapped to lines of at most kWidth columns, each after `indent`
// spaces but the first, which continues `line`.
constexpr std::size_t kWidth = 79;
constexpr std::size_t kHelpColumn = 23;
constexpr std::size_t kContinuation = 25;

void append_wrapped(std::string& out, std::string line, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    const bool first = line.back() == ' ';
    if (!first && line.size() + 1 + word.size() > kWidth) {
      out += line;
      out += '\n';
      line.assign(kContinuation, ' ');
    } else if (!first) {
      line += ' ';
    }
    line += word;
    at = end + 1;
  }
  out += line;
  out += '\n';
}

}  // namespace

std::span<const OptionRow> option_table() { return kRows; }

const OptionRow* find_option(const char* name) {
  for (const OptionRow& row : kRows) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

std::string options_help() {
  std::string out;
  for (const OptionRow& row : kRows) {
    std::string names = row.short_name != 0 ? std::string("  -") + row.short_name + ", --" : std::string("      --");
    names += row.name;
    if (row.argument != nullptr) {
      names += '=';
      names += row.argument;
    }
    // The help beside its names, or after them where they are long.
    names += names.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - names.size(), ' ') : std::string("  ");
    append_wrapped(out, names, row.help);
  }
  return out;
}

std::string bash_completion(const char* program) {
  std::string options;
  std::string cases;
  for (const OptionRow& row : kRows) {
    if (!options.empty()) options += ' ';
    options += std::string("--") + row.name + (row.argument != nullptr ? "=" : "");
    if (row.short_name != 0) options += std::string(" -") + row.short_name;
    if (row.completion == nullptr) continue;
    cases += std::string("    --") + row.name + ")\n      ";
    if (std::string_view(row.completion) == "file") {
      cases += "_filedir\n";
    } else {
      cases += std::string("COMPREPLY=($(compgen -W '") + row.completion + "' -- \"$cur\"))\n";
    }
    cases += "      return\n      ;;\n";
  }
  std::string name = program;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return "# bash completion for " + std::string(program) + ", made from its table of options\n" + "_" + name +
         "() {\n"
         "  local cur prev words cword split\n"
         "  _init_completion -s || return\n"
         "  case $prev in\n" +
         cases +
         "  esac\n"
         "  $split && return\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         options +
         "' -- \"$cur\"))\n"
         "    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n"
         "    return\n"
         "  fi\n"
         "  _filedir\n"
         "}\n"
         "complete -F _" +
         name + " " + program + "\n";
}

}  // namespace wordids
