#pragma once

#include <string>
#include <string_view>

namespace wordids {

// A path as messages show it: 'path' as given, unless it holds control
// bytes or is not valid UTF-8; then it is quoted as GNU tools do, in pieces
// a shell reads back as the same bytes ('a'$'\033''b'), so that a path can
// never reach a terminal as an escape sequence.
std::string quote(std::string_view path);

// The name messages begin with: "wordids" unless set otherwise.
void set_program_name(const char* name);

// Writes the program's name, ": " and the formatted message, and a line
// feed, to standard error in one write.
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...);

}  // namespace wordids
