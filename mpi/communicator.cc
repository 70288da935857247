/*
 * Wraps the collective operations of MPI over MPI_COMM_WORLD, so that ranks can share numbers,
 * strings and byte parcels. The collective methods need every rank to call them in the same order,
 * or ranks wait for each other. An MPI error goes through one check that ends the whole run, so
 * callers get no error codes; only the parcel exchange reports a refusal, and it reports the same
 * one on all ranks.
 */
#include "communicator.h"

#include <mpi.h>

#include <climits>
#include <cstdlib>

#include "run/messages.h"

namespace wordids::mpi {

namespace {

// Every MPI call's result: a failure ends the whole run with a message
// that names the call, since the ranks can no longer agree on anything.
void check(int code, const char* call) {
  if (code == MPI_SUCCESS) return;
  char reason[MPI_MAX_ERROR_STRING];
  int length = 0;
  // The buffer is uninitialised if MPI gives no text; length 0 makes %.*s print nothing from it.
  if (MPI_Error_string(code, reason, &length) != MPI_SUCCESS) length = 0;
  complain("%s failed: %.*s", call, length, reason);
  MPI_Abort(MPI_COMM_WORLD, 1);
  // Ends the process without running destructors or exit handlers, should MPI_Abort return.
  std::_Exit(1);
}

}  // namespace

Communicator::Communicator(int& argc, char**& argv) {
  check(MPI_Init(&argc, &argv), "MPI_Init");
  // Errors come back to be checked, instead of ending the rank silently.
  check(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN), "MPI_Comm_set_errhandler");
  check(MPI_Comm_rank(MPI_COMM_WORLD, &rank_), "MPI_Comm_rank");
  check(MPI_Comm_size(MPI_COMM_WORLD, &size_), "MPI_Comm_size");
}

Communicator::~Communicator() { MPI_Finalize(); }

std::uint64_t Communicator::broadcast(std::uint64_t value, int root) const {
  check(MPI_Bcast(&value, 1, MPI_UINT64_T, root, MPI_COMM_WORLD), "MPI_Bcast");
  return value;
}

// The size travels first, so that the other ranks can make room; their own `value` is ignored. All
// ranks then know the same size, so for an empty string they all skip the second broadcast.
std::string Communicator::broadcast(const std::string& value, int root) const {
  const std::uint64_t size = broadcast(static_cast<std::uint64_t>(value.size()), root);
  std::string result = rank_ == root ? value : std::string(size, '\0');
  if (size > 0) check(MPI_Bcast(result.data(), static_cast<int>(size), MPI_CHAR, root, MPI_COMM_WORLD), "MPI_Bcast");
  return result;
}

std::uint64_t Communicator::sum(std::uint64_t value) const {
  std::uint64_t total = 0;
  check(MPI_Allreduce(&value, &total, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD), "MPI_Allreduce");
  return total;
}

std::uint64_t Communicator::min(std::uint64_t value) const {
  std::uint64_t least = 0;
  check(MPI_Allreduce(&value, &least, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD), "MPI_Allreduce");
  return least;
}

double Communicator::seconds() { return MPI_Wtime(); }

// Sums the values of the lower ranks: 3, 5 and 2 on ranks 0 to 2 give 0, 3 and 8.
std::uint64_t Communicator::exclusive_sum(std::uint64_t value) const {
  std::uint64_t before = 0;
  check(MPI_Exscan(&value, &before, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD), "MPI_Exscan");
  return rank_ == 0 ? 0 : before;  // MPI leaves rank 0's result undefined
}

std::vector<std::uint64_t> Communicator::gather_all(std::uint64_t value) const {
  std::vector<std::uint64_t> all(static_cast<std::size_t>(size_));
  check(MPI_Allgather(&value, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD), "MPI_Allgather");
  return all;
}

bool Communicator::exchange(const Parcels& to, Parcels& from) const {
  const auto ranks = static_cast<std::size_t>(size_);
  from.sizes.assign(ranks, 0);
  check(MPI_Alltoall(to.sizes.data(), 1, MPI_UINT64_T, from.sizes.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD),
        "MPI_Alltoall");
  // MPI counts are ints: every rank must agree that the exchange fits.
  std::uint64_t receive_total = 0;
  for (const std::uint64_t size : from.sizes) receive_total += size;
  // Each rank votes 1 or 0, and the minimum is 1 only if all fit. A rank deciding alone would
  // leave the others waiting in MPI_Alltoallv.
  const bool fits = min(to.size <= INT_MAX && receive_total <= INT_MAX ? 1 : 0) == 1;
  if (!fits) {
    from.allocate(0);
    from.sizes.assign(ranks, 0);
    return false;
  }
  std::vector<int> send_counts(ranks), send_offsets(ranks), receive_counts(ranks), receive_offsets(ranks);
  int send_offset = 0;
  int receive_offset = 0;
  // Parcels lie end to end in rank order: sizes 3, 0 and 5 give offsets 0, 3 and 3.
  for (std::size_t r = 0; r < ranks; ++r) {
    send_counts[r] = static_cast<int>(to.sizes[r]);
    send_offsets[r] = send_offset;
    send_offset += send_counts[r];
    receive_counts[r] = static_cast<int>(from.sizes[r]);
    receive_offsets[r] = receive_offset;
    receive_offset += receive_counts[r];
  }
  from.allocate(receive_total);
  check(MPI_Alltoallv(to.bytes.get(), send_counts.data(), send_offsets.data(), MPI_CHAR, from.bytes.get(),
                      receive_counts.data(), receive_offsets.data(), MPI_CHAR, MPI_COMM_WORLD),
        "MPI_Alltoallv");
  return true;
}

}  // namespace wordids::mpi
