#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wordids::mpi {

// The processes of a run under MPI (its ranks), and the few collective
// operations wordids-mpi needs, in one place. Every call is collective:
// every rank makes it, in the same order.
class Communicator {
 public:
  Communicator(int& argc, char**& argv);  // MPI_Init
  ~Communicator();                        // MPI_Finalize
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }

  // Seconds on this rank's clock (MPI_Wtime), to time the phases of a run.
  static double seconds();

  // Rank `root`'s value, on every rank.
  std::uint64_t broadcast(std::uint64_t value, int root = 0) const;
  std::string broadcast(const std::string& value, int root = 0) const;
  // The sum, and the smallest, over all ranks.
  std::uint64_t sum(std::uint64_t value) const;
  std::uint64_t min(std::uint64_t value) const;
  // The sum over the ranks before this one (0 on rank 0).
  std::uint64_t exclusive_sum(std::uint64_t value) const;
  // Every rank's value, in rank order, on every rank.
  std::vector<std::uint64_t> gather_all(std::uint64_t value) const;

  // What a rank sends to each rank, or receives from each: the pieces in
  // rank order in one buffer, so that nothing is copied on the way.
  struct Parcels {
    // Left uninitialized until written: large, and written whole.
    // Kept from one exchange to the next while large enough: fresh memory
    // costs a page fault a page.
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::vector<std::uint64_t> sizes;  // a piece for each rank
    void allocate(std::size_t n) {
      if (n > capacity) {
        bytes.reset();
        bytes.reset(new char[n]);
        capacity = n;
      }
      size = n;
    }
    void release() {
      bytes.reset();
      size = capacity = 0;
    }
    std::string_view all() const { return {bytes.get(), size}; }
  };

  // Sends piece r of `to` to rank r, and returns in `from` what each rank
  // sent this one. False on every rank, leaving `from` empty, when a rank
  // has more to send or receive than one message can carry (2 GiB).
  bool exchange(const Parcels& to, Parcels& from) const;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace wordids::mpi
