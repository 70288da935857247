#include "conversion/known_word_cache.h"

#include <cstdlib>

#include "vocabulary/growable_array.h"

namespace wordids {

void KnownWordCache::Free::operator()(void* p) const { std::free(p); }

KnownWordCache::KnownWordCache(const WordHash& hash, unsigned index_bits)
    : hash_(hash),
      shift_(64 - index_bits),
      mask_((std::size_t{1} << index_bits) - 1),
      capacity_(std::size_t{2} << index_bits),
      turns_(std::size_t{1} << index_bits, 0) {
  // calloc() takes zeroed pages, untouched until an entry is written; the
  // zero bytes are valid empty entries, whose atomics are lock-free words.
  const std::size_t sets = std::size_t{1} << index_bits;
  raw_.reset(allocate_or_handle([sets] { return std::calloc(sets + 1, sizeof(Set)); }));
  const auto address = reinterpret_cast<std::uintptr_t>(raw_.get());
  sets_ = reinterpret_cast<Set*>((address + alignof(Set) - 1) & ~(alignof(Set) - 1));
}

}  // namespace wordids
