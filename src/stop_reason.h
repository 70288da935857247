#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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
    kWriteError,      // error: the errno; output: which one
    kVocabularyFull,  // a new word found no free id
  };
  struct State {
    Kind kind = Kind::kNone;
    int error = 0;
    int output = 0;           // for kWriteError: the index the output was given
    std::uint64_t bytes = 0;  // for kInputShrank: the bytes that were read
  };

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  void set(Kind kind, int error = 0, int output = 0, std::uint64_t bytes = 0) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (state_.kind != Kind::kNone) return;
    state_ = {kind, error, output, bytes};
    stopped_.store(true, std::memory_order_relaxed);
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
