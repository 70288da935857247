/*
 * Sums count tables and writes them as decimal lines, reserving output room a block of lines at a
 * time.
 */
#include "vocabulary/word_counts.h"

#include <charconv>

#include "text/output_file.h"

namespace wordids {

void WordCounts::add(const WordCounts& other) {
  // Only ever grows; the new places start at 0.
  if (other.counts_.size() > counts_.size()) counts_.resize(other.counts_.size());
  for (std::size_t i = 0; i < other.counts_.size(); ++i) counts_[i] += other.counts_[i];
}

void WordCounts::write_to(OutputFile& out, std::size_t words) const {
  // Twenty digits and a line feed at most, a line.
  constexpr std::size_t kLine = 21;
  constexpr std::size_t kLinesABlock = OutputFile::kBufferSize / kLine;
  for (std::size_t first = 0; first < words; first += kLinesABlock) {
    const std::size_t last = first + kLinesABlock < words ? first + kLinesABlock : words;
    char* p = out.reserve(kLine * (last - first));
    for (std::size_t i = first; i < last; ++i) {
      // The largest 64-bit count has 20 digits, so to_chars always has room. Words past the end of
      // counts_ get 0.
      p = std::to_chars(p, p + 20, i < counts_.size() ? counts_[i] : 0).ptr;
      *p++ = '\n';
      // The bytes so far are committed before the flush, and p is then taken afresh for the lines
      // left.
      if (out.line_flushed()) {
        out.commit(p);
        out.flush();
        p = out.reserve(kLine * (last - i));
      }
    }
    out.commit(p);
  }
}

}  // namespace wordids
