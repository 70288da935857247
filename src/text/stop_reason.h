#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace wordids {

// Why a conversion ended before the end of its input, if it did: the one
// place that the reader, the lookups and the outputs report to, and that
// every loop of a conversion looks at. The first reason given is kept.
//
// Safe to share between threads; the threads of a conversion report in
// input order, so the reason kept is the one that one thread would meet.
class StopReason {
 public:
  enum class Kind : std::uint8_t {
    kNone,
    kReadError,       // error: the errno of the failed read
    kInputShrank,     // the input gave fewer bytes than its size at the start
    kInputGrew,       // the input is longer at the end than at the start: bytes, its size then
    kWriteError,      // error: the errno; output: which one
    kVocabularyFull,  // a new word found no free id
    kUnknownWord,     // a word missing from a frozen vocabulary: word, bytes
    kIdTooLarge,      // an id too large for the ID file's format: word, bytes
    kKeptPastU16,     // a vocabulary by count keeps more words than u16 numbers: the first word past
                      // them, and (bytes) the words kept
  };
  // The output index of a run's scratch files (the outputs' own indexes,
  // from 0, are the run's: FileSet's).
  static constexpr int kScratch = 6;

  struct State {
    Kind kind = Kind::kNone;
    int error = 0;
    int output = 0;  // for kWriteError: the index the output was given
    // For kInputShrank: the bytes that were read; for a refused word:
    // where its token begins, counted from the start of the input.
    std::uint64_t bytes = 0;
    std::string word;  // the refused word
  };

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  void set(Kind kind, int error = 0, int output = 0, std::uint64_t bytes = 0) {
    set(State{kind, error, output, bytes, {}});
  }
  void set(State state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (state_.kind != Kind::kNone || state.kind == Kind::kNone) return;
    state_ = std::move(state);
    stopped_.store(true, std::memory_order_relaxed);
  }
  // A word refused at `offset` of the input, for `why`.
  void refuse(Kind why, std::string_view word, std::uint64_t offset) {
    set(State{why, 0, 0, offset, std::string(word)});
  }

  // Forgets the reason, for an object that is used again.
  void reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = {};
    stopped_.store(false, std::memory_order_relaxed);
  }

  State state() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  State state_;
  std::atomic<bool> stopped_{false};
};

}  // namespace wordids
