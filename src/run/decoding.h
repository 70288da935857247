#pragma once

#include <cstdint>
#include <optional>

#include "ids/id_format.h"

namespace wordids {

struct Options;
struct RunFile;
class OutputFile;
class Vocabulary;
class StopReason;

// Decodes the ID file `ids`, of `format`, whose bytes begin at
// `data_offset` (past an .npy header) and which, for .npy, declares
// `declared` ids, into `text`, with the words of `vocabulary` and the line
// ends of `offsets` (its entries from `offsets_offset` on, `declared_offsets`
// of them for .npy), if given. Each
// file is read from where its descriptor stands. False after a message
// that names the file and the byte at fault; a write error goes to `stop`.
bool decode_ids(const RunFile& ids, IdFormat format, std::uint64_t data_offset,
                std::optional<std::uint64_t> declared, const RunFile* offsets, std::uint64_t offsets_offset,
                std::optional<std::uint64_t> declared_offsets, const Vocabulary& vocabulary, OutputFile& text,
                const StopReason& stop);

// wordids --decode: writes the text of an ID file back from its vocabulary
// file, the words of each ID line one space apart and a line feed for each
// line end (from the offsets file for binary ids). Checks everything it
// reads, and stops at the first fault with a message that names the file
// and the byte. Returns the exit status.
int decode(const Options& options);

}  // namespace wordids
