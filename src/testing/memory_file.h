#pragma once

#include <string>
#include <string_view>

namespace wordids::testing {

// A file in memory holding `bytes`, positioned at its start.
int memory_file(std::string_view bytes);

// Everything a file holds, whatever its position.
std::string contents(int fd);

// What can be read from `fd` now; `fd` must be non-blocking.
std::string drain(int fd);

}  // namespace wordids::testing
