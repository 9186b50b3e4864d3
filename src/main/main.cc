#include <malloc.h>

#include "main/run_sequence.h"

int main(int argc, char** argv, char** envp) {
  // A large build holds millions of small records that all go at the end. Without fast bins
  // each free merges with its free neighbours at once; with them, the frees pile up and are
  // swept again and again whenever a large block is freed, which made shutting down cost a
  // good part of the run.
  mallopt(M_MXFAST, 0);
  return quorl::run_sequence(argc, argv, envp);
}
