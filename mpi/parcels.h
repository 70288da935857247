#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "communicator.h"

namespace wordids::mpi {

// Fills the parcels for the ranks in two rounds over the same items: the
// first counts each rank's bytes, the second writes them in place, so that
// the bytes are written once, into the buffer that is sent.
class Packer {
 public:
  // Fills `parcels`, whose memory it keeps if large enough.
  Packer(std::size_t ranks, Communicator::Parcels& parcels) : parcels_(parcels), cursors_(ranks, 0) {
    parcels_.sizes.assign(ranks, 0);
  }

  // First round.
  void count(std::size_t rank, std::size_t bytes) { parcels_.sizes[rank] += bytes; }
  // Between the rounds.
  void allocate() {
    std::uint64_t offset = 0;
    for (std::size_t r = 0; r < cursors_.size(); ++r) {
      cursors_[r] = offset;
      offset += parcels_.sizes[r];
    }
    parcels_.allocate(offset);
  }
  // Second round.
  template <class T>
  void put(std::size_t rank, T value) {
    std::memcpy(parcels_.bytes.get() + cursors_[rank], &value, sizeof value);
    cursors_[rank] += sizeof value;
  }
  void put(std::size_t rank, std::string_view bytes) {
    std::memcpy(parcels_.bytes.get() + cursors_[rank], bytes.data(), bytes.size());
    cursors_[rank] += bytes.size();
  }
  // A word with its length before it: 4 bytes, or 12 for a word of 4 GiB
  // or more (4 bytes that say so, then 8).
  static constexpr std::uint32_t kLongWord = 0xFFFFFFFF;
  static std::size_t word_bytes(std::string_view word) {
    return (word.size() < kLongWord ? 4 : 12) + word.size();
  }
  void put_word(std::size_t rank, std::string_view word) {
    if (word.size() < kLongWord) {
      put(rank, static_cast<std::uint32_t>(word.size()));
    } else {
      put(rank, kLongWord);
      put(rank, static_cast<std::uint64_t>(word.size()));
    }
    put(rank, word);
  }

  const Communicator::Parcels& parcels() const { return parcels_; }
  // The bytes for ranks other than `self`.
  std::uint64_t bytes_to_others(std::size_t self) const { return parcels_.size - parcels_.sizes[self]; }

 private:
  Communicator::Parcels& parcels_;
  std::vector<std::uint64_t> cursors_;
};

// Reads the values of one piece in order.
class Reader {
 public:
  explicit Reader(std::string_view piece = {}) : piece_(piece) {}
  bool done() const { return at_ == piece_.size(); }
  template <class T>
  T take() {
    T value;
    std::memcpy(&value, piece_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string_view take(std::size_t size) {
    const std::string_view bytes = piece_.substr(at_, size);
    at_ += size;
    return bytes;
  }
  // A word that Packer::put_word() put.
  std::string_view take_word() {
    std::uint64_t size = take<std::uint32_t>();
    if (size == Packer::kLongWord) size = take<std::uint64_t>();
    return take(static_cast<std::size_t>(size));
  }

 private:
  std::string_view piece_;
  std::size_t at_ = 0;
};

// A reader for each rank's piece of `parcels`, in rank order.
inline std::vector<Reader> readers_of(const Communicator::Parcels& parcels) {
  std::vector<Reader> readers;
  std::size_t offset = 0;
  for (const std::uint64_t size : parcels.sizes) {
    readers.emplace_back(parcels.all().substr(offset, size));
    offset += size;
  }
  return readers;
}

}  // namespace wordids::mpi
