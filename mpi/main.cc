/*
 * Passes the command line to run_distributed and returns its result.
 */
#include "distributed_run.h"

int main(int argc, char** argv) { return wordids::mpi::run_distributed(argc, argv); }
