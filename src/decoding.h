#pragma once

namespace wordids {

struct Options;

// wordids --decode: writes the text of an ID file back from its vocabulary
// file, the words of each ID line one space apart and a line feed for each
// line end (from the offsets file for binary ids). Checks everything it
// reads, and stops at the first fault with a message that names the file
// and the byte. Returns the exit status.
int decode(const Options& options);

}  // namespace wordids
