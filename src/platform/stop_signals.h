// The stop signals (SIGINT and SIGTERM) held pending while the process
// starts up, and let through once it can stop cleanly.
//
// A stop signal that arrives before serve has armed its handler would
// otherwise take the disposition serve inherited: the default ends the
// process at once, and a shell that starts serve in the background without
// job control ignores SIGINT, so that stop is lost and the service runs on
// after it. Held pending, it is delivered to serve's handler as soon as the
// handler is armed and ends the service like any later stop.
#pragma once

namespace dz {

/// Blocks the stop signals in the calling thread. Called by main before any
/// other thread starts: every thread inherits the mask, so a stop signal
/// stays pending for the process (Linux keeps a blocked signal pending even
/// when its disposition is to ignore it).
void hold_stop_signals();

/// Unblocks the stop signals in the calling thread, which then takes any
/// pending one and every later one: serve's loop once its handler is
/// armed, or the thread running a command that stops by the default
/// action.
void release_stop_signals();

}  // namespace dz
