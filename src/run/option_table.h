#pragma once

#include <span>
#include <string>

namespace wordids {

struct Options;

// One option of the command line: its names, its argument, its help line
// and the function that reads and checks its value. --help, the usage
// line, the bash completion and the tests of the manual page come from
// these rows.
struct OptionRow {
  const char* name;          // the long name, without "--"
  char short_name;           // or 0
  const char* argument;      // "N", "FILE", ... or nullptr: takes none
  const char* help;          // one sentence, wrapped when printed
  // Reads `value` (nullptr for an option without argument) into `options`;
  // false with `error` set (without the program name) for a bad value.
  bool (*read)(const char* value, Options& options, std::string& error);
  bool with_decode;          // goes with --decode
  const char* completion;    // what the shell completes its value with: "file", a word list, or nullptr
};

// Every option, in the order --help lists them.
std::span<const OptionRow> option_table();
// The row of `name`, or nullptr.
const OptionRow* find_option(const char* name);

// The option list of --help: a row a paragraph, the help wrapped under
// its names.
std::string options_help();

// A bash completion script for the program `program` (wordids), from the
// table: the options, their values and files.
std::string bash_completion(const char* program);

}  // namespace wordids
