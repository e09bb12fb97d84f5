// PeerWakeup: the one place a peer session's loop sleeps, and how its
// helpers (the frame reader, the event and live forwarders, the operation)
// wake it.
//
// Used on the session's strand only. A notify() with nobody waiting is kept
// for the next wait(), so a wake-up is never lost; waking spuriously is
// harmless because the loop re-checks every source after each wait. A wait
// honours Asio cancellation.
#pragma once

#include <memory>

#include "platform/task.h"

namespace dz {

class PeerWakeup {
 public:
  PeerWakeup();
  ~PeerWakeup();
  PeerWakeup(const PeerWakeup&) = delete;
  PeerWakeup& operator=(const PeerWakeup&) = delete;

  /// Returns at once when notified since the last wait, else suspends until
  /// notify() or cancellation.
  Task<void> wait();
  void notify();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz
