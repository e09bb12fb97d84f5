// The bridge's transport: requests as lines on one descriptor, replies as
// lines on another. Each request runs on a thread of its own (taken from a
// pool of reusable ones), so a long wait_for_change never delays another
// request; only ping, which waits on nothing, is answered where it is read.
// Commands that type into a session still run in arrival order per session.
// Only complete, valid reply lines ever reach the output, each within the
// 1 MiB line limit.
#pragma once

#include <cstddef>

#include "bridge/bridge_engine.h"

namespace dz::bridge {

struct ServerOptions {
  /// Requests running at once; more are refused with "bridge_busy" rather
  /// than queued without bound.
  std::size_t max_in_flight = 256;
  /// When not -1: a descriptor that becomes readable when the bridge is
  /// asked to end (the read end of the SIGTERM handler's pipe); serving
  /// then ends as at the end of input.
  int stop_fd = -1;
};

/// Serves until `in_fd` reaches end of file (the daemon went away),
/// `out_fd` breaks or `options.stop_fd` becomes readable, then ends pending
/// waits, lets running requests finish and returns 0.
int serve_stdio(BridgeEngine& engine, int in_fd, int out_fd, const ServerOptions& options);

}  // namespace dz::bridge
