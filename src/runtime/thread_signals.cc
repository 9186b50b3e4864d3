/*
 * Blocks every signal in the calling thread except SIGSEGV, SIGBUS and SIGILL, which its own
 * faults raise.
 */
#include "runtime/thread_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace quorl {

void block_all_signals() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace quorl
