// The table of options against what is written from it and about it: the
// manual page and the README list the same options in the same order, and
// the bash completion completes them.
#include "run/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/process.h"

namespace wordids {
namespace {

std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (const OptionRow& row : option_table()) names.emplace_back(row.name);
  return names;
}

// The name of the first long option in `line`, where it is written
// `lead` (roff's "\\-\\-", or markdown's "--"), or "".
std::string first_long_option(std::string_view line, std::string_view lead) {
  const std::size_t at = line.find(lead);
  if (at == std::string_view::npos) return {};
  std::string name;
  for (std::size_t i = at + lead.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') continue;  // roff's "\-" is a minus sign
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) break;
    name += c;
  }
  return name;
}

// The options that a manual page's OPTIONS section describes, from the
// line after each .TP: its first long option name.
std::vector<std::string> manual_options(const std::string& page) {
  std::vector<std::string> names;
  const std::size_t section = page.find("\n.SH OPTIONS\n");
  const std::size_t end = page.find("\n.SH ", section + 1);
  std::size_t at = section;
  while ((at = page.find("\n.TP\n", at + 1)) < end) {
    const std::size_t line_end = page.find('\n', at + 5);
    const std::string name = first_long_option(std::string_view(page).substr(at + 5, line_end - at - 5), "\\-\\-");
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

TEST(OptionTableTest, TheManualPageListsEveryOptionInTheTablesOrder) {
  EXPECT_EQ(manual_options(testing::read_file(WORDIDS_SOURCE_DIR "/doc/wordids.1")), table_names());
}

TEST(OptionTableTest, TheReadmeTableListsEveryOptionInTheTablesOrder) {
  const std::string readme = testing::read_file(WORDIDS_SOURCE_DIR "/README.md");
  // The rows of the Usage section's table: lines that begin with an
  // option in backquotes.
  std::vector<std::string> names;
  const std::size_t usage = readme.find("\n## Usage\n");
  const std::string section = readme.substr(usage, readme.find("\n## ", usage + 1) - usage);
  std::size_t at = 0;
  while ((at = section.find("\n| `-", at)) != std::string::npos) {
    const std::size_t line_end = section.find('\n', at + 1);
    names.push_back(first_long_option(std::string_view(section).substr(at, line_end - at), "`--"));
    at = line_end;
  }
  // --help and --version are in the usage lines above the table.
  std::vector<std::string> expected = table_names();
  std::erase(expected, "help");
  std::erase(expected, "version");
  EXPECT_EQ(names, expected);
}

TEST(OptionTableTest, TheHelpShowsEveryRowWithinEightyColumns) {
  const std::string help = options_help();
  for (const OptionRow& row : option_table()) {
    EXPECT_NE(help.find(std::string("--") + row.name), std::string::npos) << row.name;
  }
  std::size_t start = 0;
  for (std::size_t end = help.find('\n'); end != std::string::npos; start = end + 1, end = help.find('\n', start)) {
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

// What bash completes the words `line` with (its last word being the one
// completed), through bash-completion and the completion file.
std::string complete(const std::string& line) {
  std::string script = "source /usr/share/bash-completion/bash_completion; source '" WORDIDS_COMPLETION "'; ";
  script += "COMP_LINE='";
  script += line;
  script +=
      "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
      "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _wordids; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"";
  testing::TempDir dir;
  testing::write_file(dir / "script", script);
  return testing::run_shell("bash script", dir.path()).out;
}

TEST(OptionTableTest, BashCompletesOptionsAndTheirValues) {
  if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps installs it)";
  }
  EXPECT_EQ(complete("wordids --ids-f"), "--ids-format=\n");
  EXPECT_EQ(complete("wordids --dec"), "--decompress\n--decode\n");
  EXPECT_EQ(complete("wordids --order c"), "count\n");
  EXPECT_EQ(complete("wordids --unknown "), "error\ndrop\n");
}

}  // namespace
}  // namespace wordids
