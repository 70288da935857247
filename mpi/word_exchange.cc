#include "word_exchange.h"

#include <cstring>
#include <string>
#include <string_view>

namespace wordids::mpi {

namespace {

// Fills the parcels for the other ranks in two rounds over the same items:
// the first counts each rank's bytes, the second writes them in place, so
// that the bytes are written once, into the buffer that is sent.
class Packer {
 public:
  explicit Packer(std::size_t ranks) : cursors_(ranks, 0) { parcels_.sizes.assign(ranks, 0); }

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

  const Communicator::Parcels& parcels() const { return parcels_; }

 private:
  Communicator::Parcels parcels_;
  std::vector<std::uint64_t> cursors_;
};

// Reads the values of one piece in order.
class Reader {
 public:
  explicit Reader(std::string_view piece) : piece_(piece) {}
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

 private:
  std::string_view piece_;
  std::size_t at_ = 0;
};

// The pieces of a parcel, each rank's, in order.
std::vector<std::string_view> pieces_of(const Communicator::Parcels& parcels) {
  std::vector<std::string_view> pieces;
  std::size_t offset = 0;
  for (const std::uint64_t size : parcels.sizes) {
    pieces.push_back(parcels.all().substr(offset, size));
    offset += size;
  }
  return pieces;
}

}  // namespace

bool WordExchange::run(const Communicator& ranks, const Vocabulary& local, const WordCounts& local_counts,
                       const Initial& initial) {
  const auto size = static_cast<std::size_t>(ranks.size());
  const std::size_t words = local.size();
  global_.assign(words, 0);
  new_words_.clear();
  new_totals_.clear();
  initial_totals_.clear();
  if (size == 1 && initial.owned == nullptr) {
    // One rank: every word is new, in its order.
    for (std::uint32_t w = 0; w < words; ++w) {
      global_[w] = w;
      new_words_.push_back(w);
      new_totals_.push_back(local_counts[static_cast<WordId>(w)]);
    }
    first_new_id_ = 0;
    total_words_ = words;
    return true;
  }

  // 1. Every word, with its count, to its owner.
  std::vector<std::uint32_t> owner(words);
  {
    std::uint32_t id = 0;
    local.for_each_word([&](std::string_view word) {
      owner[id++] = static_cast<std::uint32_t>(owner_of(local.hash(word), size));
    });
  }
  Packer words_out(size);
  {
    std::uint32_t id = 0;
    local.for_each_word([&](std::string_view word) { words_out.count(owner[id++], 4 + word.size() + 8); });
    words_out.allocate();
    id = 0;
    local.for_each_word([&](std::string_view word) {
      const std::size_t to = owner[id];
      words_out.put(to, static_cast<std::uint32_t>(word.size()));
      words_out.put(to, word);
      words_out.put(to, local_counts[static_cast<WordId>(id)]);
      ++id;
    });
  }
  bytes_sent_ = words_out.parcels().size - words_out.parcels().sizes[static_cast<std::size_t>(ranks.rank())];
  Communicator::Parcels words_in;
  if (!ranks.exchange(words_out.parcels(), words_in)) return false;
  bytes_received_ = words_in.size - words_in.sizes[static_cast<std::size_t>(ranks.rank())];
  words_out = Packer(size);

  // 2. As owner: the first rank that has each word, in rank order, and its
  // total count, kept by the owner's own index of its words (a Vocabulary,
  // compact and fast). Tells each sender, word by word, whether it is first.
  // The starting vocabulary's words come first in the owner's index, with
  // no first rank: no rank numbers them.
  constexpr std::uint32_t kInitialWord = ~std::uint32_t{0};
  const std::size_t initial_count = initial.owned != nullptr ? initial.owned->size() : 0;
  std::vector<std::uint32_t> first_rank(initial_count, kInitialWord);
  std::vector<std::uint64_t> owned_totals(initial_count, 0);
  std::vector<std::vector<std::uint32_t>> received(size);
  {
    Vocabulary fresh(Vocabulary::kMaxWords, local.seed());
    Vocabulary& owned = initial.owned != nullptr ? *initial.owned : fresh;
    owned.set_max_words(Vocabulary::kMaxWords);
    std::size_t incoming = 0;
    for (const std::uint64_t bytes : words_in.sizes) incoming += bytes;
    if (initial.owned == nullptr) owned.reserve(incoming / 13);  // at least 13 bytes a word: a table that need not grow
    const std::vector<std::string_view> pieces = pieces_of(words_in);
    for (std::size_t r = 0; r < size; ++r) {
      for (Reader reader(pieces[r]); !reader.done();) {
        const auto length = reader.take<std::uint32_t>();
        const std::string_view word = reader.take(length);
        const auto count = reader.take<std::uint64_t>();
        const auto index = static_cast<std::uint32_t>(owned.id_of(word));
        if (index == first_rank.size()) {
          first_rank.push_back(static_cast<std::uint32_t>(r));
          owned_totals.push_back(0);
        }
        owned_totals[index] += count;
        received[r].push_back(index);
      }
    }
  }
  words_in = {};
  Packer flags(size);
  for (std::size_t r = 0; r < size; ++r) flags.count(r, received[r].size());
  flags.allocate();
  for (std::size_t r = 0; r < size; ++r) {
    for (const std::uint32_t index : received[r])
      flags.put(r, static_cast<std::uint8_t>(first_rank[index] == r));
  }
  Communicator::Parcels flags_in;
  if (!ranks.exchange(flags.parcels(), flags_in)) return false;

  // 3. This rank's new words, in local order, and their ids after the new
  // words of the ranks before it. Words went to each owner in local order,
  // so each owner's answers come back in that order.
  std::vector<std::uint8_t> first(words);
  {
    std::vector<Reader> answers;
    for (const std::string_view piece : pieces_of(flags_in)) answers.emplace_back(piece);
    for (std::uint32_t w = 0; w < words; ++w) first[w] = answers[owner[w]].take<std::uint8_t>();
  }
  for (std::uint32_t w = 0; w < words; ++w) {
    if (first[w] != 0) new_words_.push_back(w);
  }
  first_new_id_ = initial.words + ranks.exclusive_sum(new_words_.size());
  total_words_ = initial.words + ranks.sum(new_words_.size());
  for (std::size_t k = 0; k < new_words_.size(); ++k) global_[new_words_[k]] = first_new_id_ + k;

  // 4. The ids of the new words to their owners; then each owner tells
  // every rank that has a word its id, and the rank first for it its total.
  Packer ids_out(size);
  for (std::uint32_t w = 0; w < words; ++w) {
    if (first[w] != 0) ids_out.count(owner[w], 8);
  }
  ids_out.allocate();
  for (std::uint32_t w = 0; w < words; ++w) {
    if (first[w] != 0) ids_out.put(owner[w], global_[w]);
  }
  Communicator::Parcels ids_in;
  if (!ranks.exchange(ids_out.parcels(), ids_in)) return false;
  std::vector<std::uint64_t> owned_ids(first_rank.size(), 0);
  for (std::size_t k = 0; k < initial_count; ++k) {
    owned_ids[k] = (*initial.ids)[k];
    if (owned_totals[k] > 0) initial_totals_.emplace_back((*initial.ids)[k], owned_totals[k]);
  }
  {
    const std::vector<std::string_view> pieces = pieces_of(ids_in);
    for (std::size_t r = 0; r < size; ++r) {
      Reader reader(pieces[r]);
      for (const std::uint32_t index : received[r]) {
        if (first_rank[index] == r) owned_ids[index] = reader.take<std::uint64_t>();
      }
    }
  }
  Packer answers_out(size);
  for (std::size_t r = 0; r < size; ++r) {
    for (const std::uint32_t index : received[r]) answers_out.count(r, first_rank[index] == r ? 16 : 8);
  }
  answers_out.allocate();
  for (std::size_t r = 0; r < size; ++r) {
    for (const std::uint32_t index : received[r]) {
      answers_out.put(r, owned_ids[index]);
      if (first_rank[index] == r) answers_out.put(r, owned_totals[index]);
    }
  }
  Communicator::Parcels answers_in;
  if (!ranks.exchange(answers_out.parcels(), answers_in)) return false;
  std::vector<Reader> answers;
  for (const std::string_view piece : pieces_of(answers_in)) answers.emplace_back(piece);
  for (std::uint32_t w = 0; w < words; ++w) {
    Reader& answer = answers[owner[w]];
    global_[w] = answer.take<std::uint64_t>();
    if (first[w] != 0) new_totals_.push_back(answer.take<std::uint64_t>());
  }
  return true;
}

}  // namespace wordids::mpi
