// Writes the bash completion of wordids, made from its table of options,
// to standard output: built into the package beside the program.
#include <cstdio>

#include "run/option_table.h"

int main() {
  const std::string script = wordids::bash_completion("wordids");
  return std::fputs(script.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
