#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "communicator.h"
#include "parcels.h"
#include "first_appearances.h"
#include "vocabulary/growable_array.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/word_counts.h"

namespace wordids::mpi {

// The words of the whole input, each held by one rank, its owner: the rank
// its hash (keyed by the seed the ranks share) falls to. No rank holds more
// than its share of the vocabulary.
//
// While the ranks read their ranges, a round at a time, each sends the
// round's distinct words to their owners, which keep each word's first
// appearance (its smallest key, FirstAppearances) and, if asked, its total
// count, and answer with the word's index in the owner's table. Once every
// round is read, the owners drop the words themselves, keeping 6 bytes a
// word, and the words are numbered in order of first appearance; then a
// rank asks each word's owner for its id by that index. Only a round's
// distinct words cross between ranks, never tokens, and every exchange is
// one collective call, bounded by the round or by a batch of words.
class WordOwners {
 public:
  // The rank that owns a word of hash `word_hash` (the Vocabulary's), of
  // `ranks`. From a multiple of the hash, not its bits as they are: an
  // owner's table takes its slots and fingerprints from those, which would
  // otherwise be alike for all its words.
  static std::size_t owner_of(std::uint64_t word_hash, std::size_t ranks) {
    const std::uint64_t mixed = word_hash * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(((mixed >> 32) * ranks) >> 32);
  }

  // Where a word is held: its owner and its index there, or (kKnown) its
  // index among the words this rank knows the place of.
  struct Place {
    std::uint32_t owner;
    std::uint32_t index;
  };
  static constexpr std::uint32_t kKnown = ~std::uint32_t{0};
  // The index of a word that a closed vocabulary lacks, and its id: past
  // every id there is.
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  static constexpr std::uint64_t kAbsentId = std::uint64_t{1} << 47;

  // `keep_totals`: count each word's tokens over all ranks.
  // `take_new_words`: words missing from the starting vocabulary are taken
  // and numbered; without it (a frozen vocabulary whose missing words are
  // dropped or replaced) they are not kept anywhere, their id kAbsentId.
  // `known_words`:
  // how many words this rank remembers the place of, the first it sends;
  // a round's word among them is not sent again (its first appearance in
  // this range is known to its owner already), only its count when totals
  // are kept, and its id is asked for once.
  WordOwners(const Communicator& ranks, std::uint64_t seed, bool keep_totals, bool take_new_words,
             std::size_t known_words);

  // The owner's table, into which the words of a starting vocabulary this
  // rank owns are loaded before the first round; then adopt_starting_words()
  // with their ids, which they keep.
  Vocabulary& words() { return *words_; }
  void adopt_starting_words(const std::vector<std::uint32_t>& ids);

  // One round (collective): sends each word of `round` (none when null), a
  // round whose first slice is `first_slice` (FirstAppearances), with its
  // count in `counts`, to its owner, unless this rank knows its place, and
  // takes in as owner what the others sent. `places` gets where each word
  // of `round` is held, by its index in `round`. False on every rank when a
  // message would be too large for MPI.
  bool exchange_round(const Vocabulary* round, const WordCounts* counts, std::uint64_t first_slice,
                      std::vector<Place>& places);
  // Whether some word did not fit this owner's table (2^31 - 1 words).
  bool overflowed() const { return overflowed_; }

  // After the last round (collective): drops the words, marks each new
  // word's first appearance in `firsts` at the rank that has it, and gives
  // the new words their ids, from `starting_words` on, in order of first
  // appearance, `batch_words` of an owner's words at a time. `firsts` gets
  // the totals of its words when they are kept. Returns the distinct words
  // of the whole input, or ~0 when a message would be too large for MPI.
  std::uint64_t number(FirstAppearances& firsts, std::uint64_t starting_words, std::size_t batch_words);

  // After numbering (collective): gives each new word the id
  // `final_id(id)` makes of the id it got, at the rank that holds that id,
  // the rank r with first_ids[r] <= id < first_ids[r + 1] (the ids of each
  // rank's first words, in rank order, then the end), `batch_words` of an
  // owner's words at a time. kAbsentId: the word gets none. False when a
  // message would be too large for MPI.
  bool renumber(const std::vector<std::uint64_t>& first_ids, const std::function<std::uint64_t(std::uint64_t)>& final_id,
                std::size_t batch_words);

  // After numbering (collective): the ids of the words at `places` (none
  // when it is empty), by their order there.
  bool ids_of(const std::vector<Place>& places, std::vector<std::uint64_t>& ids);

  // The id and total count of each word of the starting vocabulary this
  // rank owns that occurred, after numbering.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starting_word_totals() const;

  std::size_t owned() const { return keys_.size(); }
  // The bytes this rank sent to other ranks, and received from them.
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  // The seconds spent in the exchanges themselves, waiting for the other
  // ranks included (the rest of the time in these calls is the owners'
  // table and the packing).
  double exchanging_seconds() const { return exchanging_; }

 private:
  // A word of the starting vocabulary: the key holds its id.
  static constexpr std::uint64_t kStarting = std::uint64_t{1} << 47;

  // A key or an id for each word, in 48 bits: at 8 bytes they would take a
  // third more than the words themselves in an owner's table.
  class Keys {
   public:
    std::size_t size() const { return bytes_.size() / kBytes; }
    std::uint64_t operator[](std::size_t i) const {
      std::uint64_t value = 0;
      std::memcpy(&value, bytes_.data() + kBytes * i, kBytes);
      return value;
    }
    void set(std::size_t i, std::uint64_t value) { std::memcpy(bytes_.data() + kBytes * i, &value, kBytes); }
    void push_back(std::uint64_t value) { std::memcpy(bytes_.append(kBytes, 2), &value, kBytes); }

   private:
    static constexpr std::size_t kBytes = 6;
    GrowableArray<unsigned char> bytes_;
  };

  bool exchange(const Communicator::Parcels& out, Communicator::Parcels& in);
  bool ask_known_ids();

  // The steps of exchange_round(). As sender: where each word of the round
  // is held (kKnown for the words whose place this rank remembers, else
  // its owner), and the parcels to each owner. As owner: each word taken
  // in, its smallest key and total kept, and the answers, its index here.
  // As sender again: the places the owners answered, the first words
  // remembered.
  void pack_round(const Vocabulary* round, const WordCounts* counts, std::uint64_t first_slice,
                  std::vector<Place>& places, Packer& out);
  void take_words(const Communicator::Parcels& in, Packer& answers);
  void learn_places(const Vocabulary* round, const Communicator::Parcels& answered, std::vector<Place>& places);

  const Communicator& ranks_;
  std::size_t rank_;
  std::size_t size_;
  bool keep_totals_;
  bool take_new_words_;
  std::unique_ptr<Vocabulary> words_;
  // By the owner's index of a word: its smallest key, then its id.
  Keys keys_;
  GrowableArray<std::uint64_t> totals_;
  // The words whose place this rank knows, the places, and after
  // numbering their ids.
  Vocabulary known_;
  GrowableArray<Place> known_places_;
  std::vector<std::uint64_t> known_ids_;
  std::size_t starting_words_ = 0;
  bool overflowed_ = false;
  // The buffers of the exchanges, kept from one to the next.
  Communicator::Parcels sending_;
  Communicator::Parcels receiving_;
  Communicator::Parcels answering_;
  Communicator::Parcels answers_;
  std::vector<std::uint64_t> hashes_;
  // A word that came to this owner.
  struct Arrival {
    std::string_view word;
    std::uint64_t hash;
    std::uint32_t index;
    std::uint32_t count;
  };
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
  double exchanging_ = 0;
};

}  // namespace wordids::mpi
