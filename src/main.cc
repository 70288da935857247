/*
 * Hands the command line to wordids::run() and exits with its result.
 */
#include "run/wordids_run.h"

int main(int argc, char** argv) { return wordids::run(argc, argv); }
