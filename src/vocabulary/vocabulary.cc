#include "vocabulary/vocabulary.h"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/output_file.h"

namespace wordids {

namespace {

// Below this many slots the table doubles and stays at most 3/4 full, which
// keeps probes short where memory does not matter. Above it the table grows
// by a quarter and fills to 7/8, so it never takes more than about 5.7 bytes
// a word.
constexpr std::size_t kLargeTable = std::size_t{1} << 18;
constexpr std::size_t kInitialCapacity = 1024;

// The words a table of `capacity` slots holds before it grows, and the
// capacity it grows to: the one rule for adding words and for reserving.
std::size_t words_held_by(std::size_t capacity) {
  return capacity < kLargeTable ? capacity / 4 * 3 : capacity / 8 * 7;
}
std::size_t grown_capacity(std::size_t capacity) {
  return capacity < kLargeTable ? capacity * 2 : capacity + capacity / 4;
}

// The first line feed at or after `p`; there must be one.
const char* next_line_feed(const char* p) {
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (;; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed))) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
  }
#else
  return static_cast<const char*>(std::memchr(p, '\n', SIZE_MAX));
#endif
}

// A large table is probed at random: with pages of 4 KiB nearly every probe
// misses the TLB, and its first touch of a page faults. Huge pages, where
// the system offers them on request, cut both (on the Zipf corpus's 20 M
// words, loading a vocabulary took a third less time).
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

Vocabulary::Vocabulary(std::size_t max_words, std::uint64_t seed) : hash_(seed), max_words_(max_words) {
  resize_table(kInitialCapacity);
}

const char* Vocabulary::nearest_point(std::uint32_t id, std::uint32_t& skip) const {
  const std::uint64_t mark = marks_[id >> kMarkShift];
  const char* p = text_.data() + (mark & kMarkOffsetMask);
  skip = id & ((1u << kMarkShift) - 1);
  if (const std::size_t offset = quarter_offset(mark, skip >> kQuarterShift); offset != 0) {
    p += offset;
    skip &= (1u << kQuarterShift) - 1;
  }
  return p;
}

std::size_t Vocabulary::start_of(std::uint32_t id) const {
  std::uint32_t skip;
  const char* p = nearest_point(id, skip);
  for (; skip > 0; --skip) p = next_line_feed(p) + 1;
  return static_cast<std::size_t>(p - text_.data());
}

WordId Vocabulary::candidate(std::uint64_t word_hash) const {
  const std::uint32_t fingerprint = fingerprint_of(word_hash);
  std::uint64_t i = home_of(word_hash);
  for (std::uint32_t slot; (slot = slots_[i]) != 0;) {
    if ((slot & ~id_mask_) == fingerprint) return static_cast<WordId>((slot & id_mask_) - 1);
    if (++i == capacity_) i = 0;
  }
  return kNoWordId;
}

void Vocabulary::prefetch_mark(std::uint64_t word_hash) const {
  const WordId id = candidate(word_hash);
  if (id != kNoWordId) __builtin_prefetch(marks_.data() + (static_cast<std::uint32_t>(id) >> kMarkShift));
}

void Vocabulary::prefetch_word(std::uint64_t word_hash) const {
  const WordId id = candidate(word_hash);
  if (id == kNoWordId) return;
  // The word lies a few words after the nearest stored point: that line and
  // the next.
  std::uint32_t skip;
  const char* point = nearest_point(static_cast<std::uint32_t>(id), skip);
  __builtin_prefetch(point);
  __builtin_prefetch(point + 64);
}

std::string_view Vocabulary::word(WordId id) const {
  const char* start = text_.data() + start_of(static_cast<std::uint32_t>(id));
  return {start, static_cast<std::size_t>(next_line_feed(start) - start)};
}

bool Vocabulary::stored_word_equals(std::uint32_t id, std::string_view word) const {
  const std::size_t start = start_of(id);
  const char* stored = text_.data() + start;
  // Stored words hold no line feed, so a line feed right after equal bytes
  // means equal lengths too.
  return word.size() < text_.size() - start && stored[word.size()] == '\n' &&
         std::memcmp(stored, word.data(), word.size()) == 0;
}

WordId Vocabulary::find(std::string_view word, std::uint64_t word_hash) const {
  const std::uint32_t fingerprint = fingerprint_of(word_hash);
  for (std::uint64_t i = home_of(word_hash);; i = i + 1 == capacity_ ? 0 : i + 1) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return kNoWordId;
    if ((slot & ~id_mask_) == fingerprint) {
      const std::uint32_t id = (slot & id_mask_) - 1;
      if (stored_word_equals(id, word)) return static_cast<WordId>(id);
    }
  }
}

WordId Vocabulary::id_of(std::string_view word, std::uint64_t word_hash) {
  const std::uint32_t fingerprint = fingerprint_of(word_hash);
  std::uint64_t i = home_of(word_hash);
  for (std::uint32_t slot; (slot = slots_[i]) != 0;) {
    if ((slot & ~id_mask_) == fingerprint) {
      const std::uint32_t id = (slot & id_mask_) - 1;
      if (stored_word_equals(id, word)) return static_cast<WordId>(id);
    }
    if (++i == capacity_) i = 0;
  }

  if (size_ >= max_words_) return kNoWordId;
  const auto id = static_cast<std::uint32_t>(size_);
  if (const std::uint32_t in_group = id & ((1u << kMarkShift) - 1); in_group == 0) {
    marks_.push_back(text_.size());
  } else if ((in_group & ((1u << kQuarterShift) - 1)) == 0) {
    std::uint64_t& mark = marks_[marks_.size() - 1];
    const std::size_t offset = text_.size() - (mark & kMarkOffsetMask);
    if (offset <= 0xFF) mark |= std::uint64_t{offset} << (32 + 8 * (in_group >> kQuarterShift));
  }
  char* at = text_.append(word.size() + 1, kTextSlack);
  std::memcpy(at, word.data(), word.size());
  at[word.size()] = '\n';
  // Line feed scans read whole 16-byte blocks; what lies past the text is
  // defined and holds no line feed.
  std::memset(at + word.size() + 1, 0, kTextSlack);
  slots_[i] = fingerprint | (id + 1);
  if (++size_ > grow_at_) {
    resize_table(grown_capacity(capacity_));
  }
  return static_cast<WordId>(id);
}

void Vocabulary::clear() {
  size_ = 0;
  text_.clear();
  marks_.clear();
  std::memset(slots_.data(), 0, capacity_ * sizeof(std::uint32_t));
}

void Vocabulary::reserve(std::size_t words, std::size_t text_bytes) {
  if (text_bytes > 0) text_.reserve(text_bytes + kTextSlack);
  std::size_t capacity = kInitialCapacity;
  while (words_held_by(capacity) < words) capacity = grown_capacity(capacity);
  if (capacity > capacity_) resize_table(capacity);
}

void Vocabulary::resize_table(std::size_t capacity) {
  // The old table goes before the new one is made, so the two never take
  // memory at the same time; the stored words give back every slot.
  slots_.assign_zeros(capacity);
  advise_huge_pages(slots_.data(), capacity * sizeof(std::uint32_t));
  capacity_ = capacity;
  const auto id_bits = static_cast<unsigned>(std::bit_width(capacity));
  id_mask_ = id_bits >= 32 ? ~0u : (1u << id_bits) - 1;
  grow_at_ = words_held_by(capacity);

  // Hashes are taken a batch ahead of the inserts, and the slots they land
  // on fetched early, so that a large table's cache misses overlap.
  constexpr std::size_t kBatch = 32;
  std::uint64_t hashes[kBatch];
  const char* p = text_.data();
  for (std::uint32_t first = 0; first < size_; first += kBatch) {
    const std::size_t count = size_ - first < kBatch ? size_ - first : kBatch;
    for (std::size_t k = 0; k < count; ++k) {
      const char* end = next_line_feed(p);
      hashes[k] = hash({p, static_cast<std::size_t>(end - p)});
      __builtin_prefetch(slots_.data() + home_of(hashes[k]), 1);
      p = end + 1;
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::uint64_t i = home_of(hashes[k]);
      while (slots_[i] != 0) {
        if (++i == capacity_) i = 0;
      }
      slots_[i] = fingerprint_of(hashes[k]) | (first + static_cast<std::uint32_t>(k) + 1);
    }
  }
}

std::size_t Vocabulary::index_bytes() const {
  return marks_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(std::uint32_t);
}

void Vocabulary::write_to(OutputFile& out) const { out.write_lines({text_.data(), text_.size()}); }

}  // namespace wordids
