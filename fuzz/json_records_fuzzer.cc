// Fuzzes the JSON Lines reader of --json-key: the first byte picks the
// key (a name or a pointer), whether bad records are skipped, and the size
// of the pieces the bytes are fed in; the rest is the file. Besides the
// sanitizers' checks, the records' text, the verdict and the message must
// not depend on how the file is cut: fed whole and a few bytes at a time,
// they must agree, and every record's text must end with its one line
// feed and hold no other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/json_records.h"

namespace {

using wordids::JsonRecords;

struct Outcome {
  std::string text;
  bool ok = true;
  std::string error;
  std::uint64_t skipped = 0;
};

Outcome read(const JsonRecords::Rules& rules, std::string_view data, std::size_t piece) {
  JsonRecords records(rules);
  records.start_file();
  Outcome outcome;
  const auto out = [&](std::string_view text) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
      std::fprintf(stderr, "a record's text is not one line\n");
      std::abort();
    }
    outcome.text.append(text);
    return true;
  };
  for (std::size_t at = 0; at < data.size() && outcome.ok; at += piece) {
    outcome.ok = records.take(data.substr(at, piece), false, out);
  }
  if (outcome.ok) outcome.ok = records.take({}, true, out);
  if (!outcome.ok) outcome.error = records.error();
  outcome.skipped = records.skipped();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned choice = data[0];
  static const char* const kKeys[] = {"text", "/t/0", "/a~1b", "/"};
  JsonRecords::Rules rules;
  JsonRecords::parse_key(kKeys[choice % 4], rules.key);
  rules.skip_bad = (choice & 4) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + (choice >> 3);
  const Outcome whole = read(rules, bytes, bytes.size() + 1);
  const Outcome pieces = read(rules, bytes, piece);
  if (whole.text != pieces.text || whole.ok != pieces.ok || whole.error != pieces.error ||
      whole.skipped != pieces.skipped) {
    std::fprintf(stderr, "read differently: whole %zu bytes (%s), in pieces of %zu %zu bytes (%s)\n",
                 whole.text.size(), whole.error.c_str(), piece, pieces.text.size(), pieces.error.c_str());
    std::abort();
  }
  return 0;
}
