/*
 * Runs both sides of a vocabulary split over ranks, the sender's and the owner's. Each step counts
 * the bytes for each rank, allocates, puts the values in, exchanges them and reads the replies. No
 * reply names its word, so a loop that reads replies must walk the words, and skip some, exactly
 * as the loop that packed the questions. Starting words are adopted first, then come the rounds,
 * then number() turns keys_ from keys into ids, on which renumber() and ids_of() build. The steps
 * share one set of buffers, so a message must be read before its buffer is filled again.
 */
#include "word_owners.h"

#include <algorithm>
#include <string_view>

#include "parcels.h"

namespace wordids::mpi {

// words_ and known_ take the seed that the rounds' vocabularies must have too: pack_round() hashes
// a word once, with the round's table, and uses that hash both to search known_ and to choose the
// owner.
WordOwners::WordOwners(const Communicator& ranks, std::uint64_t seed, bool keep_totals, bool take_new_words,
                       std::size_t known_words)
    : ranks_(ranks),
      rank_(static_cast<std::size_t>(ranks.rank())),
      size_(static_cast<std::size_t>(ranks.size())),
      keep_totals_(keep_totals),
      take_new_words_(take_new_words),
      words_(std::make_unique<Vocabulary>(Vocabulary::kMaxWords, seed)),
      known_(known_words, seed) {}

// ids[i] belongs to the word of index i in the table. This must come before the first round,
// because take_words() takes a word whose index equals keys_.size() for a new one. The flag
// kStarting keeps an adopted id from being replaced by a key.
void WordOwners::adopt_starting_words(const std::vector<std::uint32_t>& ids) {
  words_->set_max_words(Vocabulary::kMaxWords);
  starting_words_ = ids.size();
  for (const std::uint32_t id : ids) keys_.push_back(kStarting | id);
  if (keep_totals_) totals_.assign_zeros(ids.size());
}

bool WordOwners::exchange(const Communicator::Parcels& out, Communicator::Parcels& in) {
  bytes_sent_ += out.size - out.sizes[rank_];
  const double started = Communicator::seconds();
  const bool exchanged = ranks_.exchange(out, in);
  exchanging_ += Communicator::seconds() - started;
  if (!exchanged) return false;
  bytes_received_ += in.size - in.sizes[rank_];
  return true;
}

bool WordOwners::exchange_round(const Vocabulary* round, const WordCounts* counts, std::uint64_t first_slice,
                                std::vector<Place>& places) {
  Packer out(size_, sending_);
  pack_round(round, counts, first_slice, places, out);
  if (!exchange(out.parcels(), receiving_)) return false;
  Packer answers(size_, answering_);
  take_words(receiving_, answers);
  if (!exchange(answers.parcels(), answers_)) return false;
  learn_places(round, answers_, places);
  return true;
}

void WordOwners::pack_round(const Vocabulary* round, const WordCounts* counts, std::uint64_t first_slice,
                            std::vector<Place>& places, Packer& out) {
  // To each owner: the round's first slice, how many words follow and how many
  // counts of known words after them; each word as its index in the round,
  // its length, its bytes and, when totals are kept, its count in the round
  // (less than 2^32: a round is smaller than 8 GiB); each known word's count
  // as the word's index at the owner, and the count.
  const std::size_t words = round != nullptr ? round->size() : 0;
  places.resize(words);
  std::vector<std::uint64_t>& hashes = hashes_;
  // Kept until learn_places(), which enters words in known_ without hashing them again.
  hashes.resize(words);
  std::vector<std::uint32_t> sent(size_, 0);
  std::vector<std::uint32_t> updates(size_, 0);
  const std::size_t count_bytes = keep_totals_ ? 4 : 0;
  if (round != nullptr) {
    std::uint32_t index = 0;
    round->for_each_word([&](std::string_view word) {
      const std::uint64_t hash = round->hash(word);
      hashes[index] = hash;
      const WordId known = known_.size() == 0 ? Vocabulary::kNoWordId : known_.find(word, hash);
      if (known != Vocabulary::kNoWordId) {
        places[index] = {kKnown, static_cast<std::uint32_t>(known)};
        const Place held = known_places_[static_cast<std::size_t>(known)];
        // A word its owner refused has no total there, so no count is sent. Remembering it still
        // saves sending the word again.
        if (keep_totals_ && held.index != kAbsent) {
          ++updates[held.owner];
          out.count(held.owner, 8);
        }
      } else {
        const auto owner = static_cast<std::uint32_t>(owner_of(hash, size_));
        places[index] = {owner, 0};
        ++sent[owner];
        // The bytes counted in this sweep must match those put in below: index, word and optional
        // count for a word sent, 4 + 4 for a known word's index and count, and a header of 8 + 4 +
        // 4 for each owner that gets anything.
        out.count(owner, 4 + Packer::word_bytes(word) + count_bytes);
      }
      ++index;
    });
  }
  for (std::size_t r = 0; r < size_; ++r) {
    if (sent[r] > 0 || updates[r] > 0) out.count(r, 16);
  }
  out.allocate();
  for (std::size_t r = 0; r < size_; ++r) {
    if (sent[r] == 0 && updates[r] == 0) continue;
    out.put(r, first_slice);
    out.put(r, sent[r]);
    out.put(r, updates[r]);
  }
  if (round != nullptr) {
    std::uint32_t index = 0;
    round->for_each_word([&](std::string_view word) {
      const Place place = places[index];
      if (place.owner != kKnown) {
        out.put(place.owner, index);
        out.put_word(place.owner, word);
        if (keep_totals_) out.put(place.owner, static_cast<std::uint32_t>((*counts)[static_cast<WordId>(index)]));
      }
      ++index;
    });
    // The counts of known words follow the words, in a second sweep.
    for (std::uint32_t w = 0; keep_totals_ && w < words; ++w) {
      if (places[w].owner != kKnown) continue;
      const Place known = known_places_[places[w].index];
      if (known.index == kAbsent) continue;
      out.put(known.owner, known.index);
      out.put(known.owner, static_cast<std::uint32_t>((*counts)[static_cast<WordId>(w)]));
    }
  }
}

void WordOwners::take_words(const Communicator::Parcels& in, Packer& answers) {
  // As owner: each word's smallest key and its total; the answer to each
  // sender, in the order it sent, is the word's index here.
  std::vector<Reader> pieces = readers_of(in);
  std::vector<std::uint64_t> from_slice(size_, 0);
  std::vector<std::uint32_t> from_words(size_, 0);
  std::vector<std::uint32_t> from_updates(size_, 0);
  for (std::size_t r = 0; r < size_; ++r) {
    if (pieces[r].done()) continue;
    from_slice[r] = pieces[r].take<std::uint64_t>();
    from_words[r] = pieces[r].take<std::uint32_t>();
    from_updates[r] = pieces[r].take<std::uint32_t>();
    answers.count(r, std::size_t{4} * from_words[r]);
  }
  answers.allocate();
  for (std::size_t r = 0; r < size_; ++r) {
    Reader& piece = pieces[r];
    // Each word is read a few words before it is looked up, so that its
    // place in the table is fetched from memory by then: the table of a
    // large vocabulary is far larger than the processor's caches. A ring
    // of the words read ahead.
    constexpr std::size_t kAhead = 16;  // a power of two
    constexpr std::size_t kSlotAhead = 12;
    constexpr std::size_t kMarkAhead = 8;
    constexpr std::size_t kWordAhead = 4;
    Arrival ahead[kAhead];
    const std::size_t arrived = from_words[r];
    std::size_t read = 0;
    const auto read_one = [&] {
      Arrival& arrival = ahead[read % kAhead];
      arrival.index = piece.take<std::uint32_t>();
      arrival.word = piece.take_word();
      arrival.count = keep_totals_ ? piece.take<std::uint32_t>() : 0;
      arrival.hash = words_->hash(arrival.word);
      words_->prefetch_slot(arrival.hash);
      ++read;
    };
    // Before word n is used, the words up to n + 12 have been read: at n = 0 those are words 0 to
    // 12, and the mark of word 8 and the bytes of word 4 are fetched. At most 13 words wait at
    // once, so the ring of 16 never overwrites one still needed.
    for (std::size_t n = 0; n < arrived; ++n) {
      while (read < arrived && read <= n + kSlotAhead) read_one();
      if (n + kMarkAhead < read) words_->prefetch_mark(ahead[(n + kMarkAhead) % kAhead].hash);
      if (n + kWordAhead < read) words_->prefetch_word(ahead[(n + kWordAhead) % kAhead].hash);
      const Arrival arrival = ahead[n % kAhead];
      const std::uint64_t key = FirstAppearances::key_of(from_slice[r], arrival.index);
      const WordId id = take_new_words_ ? words_->id_of(arrival.word, arrival.hash)
                                        : words_->find(arrival.word, arrival.hash);
      if (id == Vocabulary::kNoWordId) {
        // A word a closed vocabulary lacks, or one past the table's room.
        if (take_new_words_) overflowed_ = true;
        // A refused word is answered too, or the sender would match the answers after it to the
        // wrong words.
        answers.put(r, kAbsent);
        continue;
      }
      const auto at = static_cast<std::size_t>(id);
      // The table gives indexes one after another, so an index equal to keys_.size() means a word
      // just taken in. keys_ and totals_ must grow here to stay aligned with the table.
      if (at == keys_.size()) {
        keys_.push_back(key);
        if (keep_totals_) totals_.push_back(0);
      } else if ((keys_[at] & kStarting) == 0 && key < keys_[at]) {
        // Another sender or a later round can bring an earlier appearance: with key 70 held, 40
        // replaces it and 90 does not.
        keys_.set(at, key);
      }
      if (keep_totals_) totals_[at] += arrival.count;
      answers.put(r, static_cast<std::uint32_t>(id));
    }
    for (std::uint32_t n = 0; n < from_updates[r]; ++n) {
      const auto at = piece.take<std::uint32_t>();
      totals_[at] += piece.take<std::uint32_t>();
    }
  }
}

// Walks the round in the order pack_round() sent it, taking one answer for each word sent and none
// for a known one.
void WordOwners::learn_places(const Vocabulary* round, const Communicator::Parcels& answered,
                              std::vector<Place>& places) {
  std::vector<Reader> replies = readers_of(answered);
  if (round != nullptr) {
    std::uint32_t index = 0;
    round->for_each_word([&](std::string_view word) {
      Place& place = places[index];
      if (place.owner != kKnown) {
        place.index = replies[place.owner].take<std::uint32_t>();
        // Remembered while there is room: the first words a range sends
        // are mostly its frequent ones.
        if (known_.size() < known_.max_words()) {
          // The word is not in known_ yet, so id_of() gives it the next index, the very position
          // this push fills. The push must come before place is overwritten with that index.
          known_places_.push_back(place);
          place = {kKnown, static_cast<std::uint32_t>(known_.id_of(word, hashes_[index]))};
        }
      }
      ++index;
    });
  }
}

std::uint64_t WordOwners::number(FirstAppearances& firsts, std::uint64_t starting_words, std::size_t batch_words) {
  constexpr std::uint64_t kFailed = ~std::uint64_t{0};
  // No round can be exchanged after this, as the table is gone. keys_ and totals_ stay, by the
  // same indexes.
  words_.reset();
  const std::size_t owned = keys_.size();
  if (batch_words == 0) batch_words = 1;
  std::uint64_t batches = 0;
  // Every rank must make the same number of collective calls, so all run as many batches as the
  // largest owner needs. With batches of 10, owners of 4 and 25 words both run 3; the first sends
  // no keys in its last two.
  for (const std::uint64_t n : ranks_.gather_all(owned)) batches = std::max<std::uint64_t>(batches, (n + batch_words - 1) / batch_words);

  // Sends the key of each new word of batch `b` (and its total, with
  // `totals`) to the rank of its first appearance.
  const auto send_batch = [&](std::uint64_t b, bool totals, Communicator::Parcels& in) {
    const std::size_t begin = std::min<std::size_t>(owned, b * batch_words);
    const std::size_t end = std::min<std::size_t>(owned, begin + batch_words);
    Packer out(size_, sending_);
    const std::size_t bytes = totals ? 16 : 8;
    for (std::size_t w = begin; w < end; ++w) {
      if ((keys_[w] & kStarting) == 0) out.count(firsts.rank_of(keys_[w]), bytes);
    }
    out.allocate();
    for (std::size_t w = begin; w < end; ++w) {
      if ((keys_[w] & kStarting) != 0) continue;
      const std::size_t to = firsts.rank_of(keys_[w]);
      out.put(to, keys_[w]);
      if (totals) out.put(to, totals_[w]);
    }
    return exchange(out.parcels(), in);
  };

  // Marks first, for every word, so that a rank can count the words first
  // in its range before any id is given.
  for (std::uint64_t b = 0; b < batches; ++b) {
    Communicator::Parcels& in = receiving_;
    if (!send_batch(b, false, in)) return kFailed;
    for (Reader piece : readers_of(in)) {
      while (!piece.done()) firsts.mark(piece.take<std::uint64_t>());
    }
  }
  const std::uint64_t firsts_here = firsts.count_marks();
  // With 100 starting words and 3, 5 and 2 marks on three ranks, their first ids are 100, 103 and
  // 108, and the total is 110.
  firsts.set_first_id(starting_words + ranks_.exclusive_sum(firsts_here));
  const std::uint64_t total = starting_words + ranks_.sum(firsts_here);
  if (keep_totals_) firsts.totals().assign(firsts_here, 0);

  // Then the ids, each answer in the order of the keys asked.
  for (std::uint64_t b = 0; b < batches; ++b) {
    Communicator::Parcels& in = receiving_;
    if (!send_batch(b, keep_totals_, in)) return kFailed;
    std::vector<Reader> pieces = readers_of(in);
    Packer answers(size_, answering_);
    // A question takes 16 bytes with a total and 8 without, an answer 8: 48 bytes received with
    // totals are 3 words, answered in 24 bytes.
    for (std::size_t r = 0; r < size_; ++r) answers.count(r, in.sizes[r] / (keep_totals_ ? 16 : 8) * 8);
    answers.allocate();
    for (std::size_t r = 0; r < size_; ++r) {
      while (!pieces[r].done()) {
        const std::uint64_t id = firsts.id_of(pieces[r].take<std::uint64_t>());
        if (keep_totals_) firsts.totals()[id - firsts.first_id()] = pieces[r].take<std::uint64_t>();
        answers.put(r, id);
      }
    }
    Communicator::Parcels& answered = answers_;
    if (!exchange(answers.parcels(), answered)) return kFailed;
    std::vector<Reader> ids = readers_of(answered);
    const std::size_t begin = std::min<std::size_t>(owned, b * batch_words);
    const std::size_t end = std::min<std::size_t>(owned, begin + batch_words);
    for (std::size_t w = begin; w < end; ++w) {
      // rank_of() reads the old key before set() replaces it, since the key tells which rank's
      // replies hold the id.
      if ((keys_[w] & kStarting) == 0) keys_.set(w, ids[firsts.rank_of(keys_[w])].take<std::uint64_t>());
    }
  }
  // The batches skipped starting words by this flag, so it could not go earlier. From here on
  // keys_ holds plain ids, and only an index below starting_words_ tells a starting word.
  for (std::size_t w = 0; w < owned; ++w) {
    if ((keys_[w] & kStarting) != 0) keys_.set(w, keys_[w] & ~kStarting);
  }
  return ask_known_ids() ? total : kFailed;
}

// The ids of the known words, asked for once they are given.
bool WordOwners::ask_known_ids() {
  // These places name real owners, never kKnown, so ids_of() does not read known_ids_ while
  // filling it.
  const std::vector<Place> known_places(known_places_.data(), known_places_.data() + known_places_.size());
  return ids_of(known_places, known_ids_);
}

bool WordOwners::renumber(const std::vector<std::uint64_t>& first_ids,
                          const std::function<std::uint64_t(std::uint64_t)>& final_id, std::size_t batch_words) {
  const std::size_t owned = keys_.size();
  if (batch_words == 0) batch_words = 1;
  std::uint64_t batches = 0;
  for (const std::uint64_t n : ranks_.gather_all(owned)) {
    batches = std::max<std::uint64_t>(batches, (n + batch_words - 1) / batch_words);
  }
  // Finds the last rank whose first id is not above `id`, leaving the closing end out of the
  // search. With first_ids {100, 103, 103, 110}, id 103 gives position 3, less one: rank 2. Rank
  // 1, which has no first words, is passed over.
  const auto holder_of = [&first_ids](std::uint64_t id) {
    return static_cast<std::size_t>(std::upper_bound(first_ids.begin(), first_ids.end() - 1, id) - first_ids.begin()) -
           1;
  };
  // Goes by index because number() has cleared the flag, and because its bit is also kAbsentId,
  // which a new word may be given here.
  const auto is_new = [this](std::size_t w) { return w >= starting_words_; };
  for (std::uint64_t b = 0; b < batches; ++b) {
    const std::size_t begin = std::min<std::size_t>(owned, b * batch_words);
    const std::size_t end = std::min<std::size_t>(owned, begin + batch_words);
    Packer out(size_, sending_);
    for (std::size_t w = begin; w < end; ++w) {
      if (is_new(w)) out.count(holder_of(keys_[w]), 8);
    }
    out.allocate();
    for (std::size_t w = begin; w < end; ++w) {
      if (is_new(w)) out.put(holder_of(keys_[w]), keys_[w]);
    }
    if (!exchange(out.parcels(), receiving_)) return false;
    Packer answers(size_, answering_);
    for (std::size_t r = 0; r < size_; ++r) answers.count(r, receiving_.sizes[r]);
    answers.allocate();
    std::vector<Reader> asked = readers_of(receiving_);
    for (std::size_t r = 0; r < size_; ++r) {
      while (!asked[r].done()) answers.put(r, static_cast<std::uint64_t>(final_id(asked[r].take<std::uint64_t>())));
    }
    if (!exchange(answers.parcels(), answers_)) return false;
    std::vector<Reader> replies = readers_of(answers_);
    for (std::size_t w = begin; w < end; ++w) {
      if (is_new(w)) keys_.set(w, replies[holder_of(keys_[w])].take<std::uint64_t>());
    }
  }
  // renumber() has changed the ids that known_ids_ was filled with, so they are fetched again.
  return ask_known_ids();
}

// A rank with no places must still call this, to answer the others as owner. A place listed twice
// is asked twice and takes two replies. If an exchange fails, ids is left as it was.
bool WordOwners::ids_of(const std::vector<Place>& places, std::vector<std::uint64_t>& ids) {
  Packer out(size_, sending_);
  const auto asked_for = [](const Place& place) { return place.owner != kKnown && place.index != kAbsent; };
  for (const Place& place : places) {
    if (asked_for(place)) out.count(place.owner, 4);
  }
  out.allocate();
  for (const Place& place : places) {
    if (asked_for(place)) out.put(place.owner, place.index);
  }
  Communicator::Parcels& in = receiving_;
  if (!exchange(out.parcels(), in)) return false;
  Packer answers(size_, answering_);
  for (std::size_t r = 0; r < size_; ++r) answers.count(r, in.sizes[r] * 2);
  answers.allocate();
  std::vector<Reader> asked = readers_of(in);
  for (std::size_t r = 0; r < size_; ++r) {
    while (!asked[r].done()) answers.put(r, keys_[asked[r].take<std::uint32_t>()]);
  }
  Communicator::Parcels& answered = answers_;
  if (!exchange(answers.parcels(), answered)) return false;
  std::vector<Reader> replies = readers_of(answered);
  ids.resize(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place place = places[i];
    if (place.owner == kKnown) {
      ids[i] = known_ids_[place.index];
    } else {
      ids[i] = place.index == kAbsent ? kAbsentId : replies[place.owner].take<std::uint64_t>();
    }
  }
  return true;
}

// Needs number() to have run: until then keys_ carries the flag along with each starting word's
// id. Empty when totals are not kept.
std::vector<std::pair<std::uint64_t, std::uint64_t>> WordOwners::starting_word_totals() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> totals;
  if (!keep_totals_) return totals;
  for (std::size_t w = 0; w < keys_.size(); ++w) {
    // The starting words come first in the table.
    if (totals_[w] > 0 && w < starting_words_) totals.emplace_back(keys_[w], totals_[w]);
  }
  return totals;
}

}  // namespace wordids::mpi
