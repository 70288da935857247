// wordids with room for only three distinct words, to test the limit on
// distinct words without 2^31 of them.
#include "run/wordids_run.h"

int main(int argc, char** argv) { return wordids::run(argc, argv, 3); }
