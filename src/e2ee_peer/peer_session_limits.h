// PeerSessionLimits: what every peer session of the daemon shares so that
// no one client can take the phone doors away from the others: the gate of
// unfinished handshakes and their computation budget, the places of each
// device's sessions, and the counted log of sessions that ended before
// admission; beside them, the count of the sessions' operations under way.
// One per serve, reached through AppState by the sessions of both
// transports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "e2ee_peer/evicting_places.h"
#include "e2ee_peer/handshake_gate.h"
#include "e2ee_peer/unadmitted_ends.h"
#include "platform/blocking_pool.h"
#include "platform/task.h"

namespace dz {

struct PeerSessionLimitOptions {
  HandshakeGateOptions handshakes;
  /// Sessions one device holds at once; its next admission closes its
  /// oldest. A phone has a session over the local endpoint and one through
  /// the relay, and either may leave a dead one behind that nobody has
  /// noticed yet (a local socket's liveness is left to the operating
  /// system, which can take many minutes), so 4 is every live route plus a
  /// dead one each. Pending devices count the same way: the cap is what
  /// stops one credential, approved or not, from filling the daemon.
  std::size_t sessions_per_device = 4;
  /// How long the first unadmitted end waits for others before the counts
  /// go to the log: a flood writes a few lines every 5 s, not one per
  /// connection.
  std::chrono::milliseconds unadmitted_log_window{5'000};
  /// Called in each handshake's computation job before it computes;
  /// empty in the daemon. A test's throws, which fails the job as a failed
  /// allocation there would.
  std::function<void()> computation_fault;
};

class PeerSessionLimits {
 public:
  /// The log's timer runs on `executor` (the runtime's).
  explicit PeerSessionLimits(Executor executor, PeerSessionLimitOptions options = {})
      : handshakes(options.handshakes),
        device_sessions(options.sessions_per_device),
        unadmitted(std::move(executor), options.unadmitted_log_window),
        computation_fault(std::move(options.computation_fault)) {}

  HandshakeGate handshakes;
  /// Where the budget's turns are computed (message 2: a key pair and two
  /// Diffie-Hellman operations), one at a time, off the loops: a flood of
  /// message 1s arrives through the door's loop, and with the computations
  /// there too that loop was full at the budget's rate and every newcomer
  /// behind the flood (a health probe, a phone's upgrade) waited in line
  /// for hundreds of milliseconds. One at a time, because the budget, not
  /// the threads, bounds what they cost.
  SerialQueue computations;
  /// Keyed by device id; a session takes its place when its loop starts.
  EvictingPlaces device_sessions;
  UnadmittedEnds unadmitted;
  /// PeerSessionLimitOptions::computation_fault.
  std::function<void()> computation_fault;
  /// Operations of the sessions (a launch, a terminal input, a commit's
  /// wait...) started and not yet ended. The daemon decides nothing on it:
  /// the fuzz world reads it, beside the blocking pool's and the bridge's
  /// counts, to know that a session has settled.
  std::atomic<std::size_t> operations_under_way{0};
};

}  // namespace dz
