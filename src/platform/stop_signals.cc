/*
 * Builds one set of SIGINT and SIGTERM and applies it to the calling thread's mask, so holding and
 * releasing cover the same signals.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace dz {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace dz
