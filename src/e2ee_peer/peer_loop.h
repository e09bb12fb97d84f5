// The peer session loop: what runs after a phone has been admitted and its
// device state announced.
//
// The loop serves the phone's requests one operation at a time (a
// first-in first-out queue of 32 waits behind it, "peer_busy" beyond),
// answers heartbeats and acknowledgements at once, pushes device changes,
// task snapshots and the subscribed terminal stream, and ends when the phone
// closes, when its device is revoked or deleted, or on the first error.
#pragma once

#include <string>

#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "events/event_bus.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "services/app_state.h"
#include "storage/device_records.h"

namespace dz {

/// Everything admission hands to the loop; the loop owns it from then on,
/// except the state, lent by the session's caller for the whole session
/// (never null).
struct AdmittedPeer {
  const AppState* state;
  E2eeSession session;
  /// What the handshake told about the phone (name, key, fingerprint).
  PairedPeer peer;
  /// The session's device record as admission read it.
  DeviceRecord device;
  /// device_fingerprint of the desktop identity the session started with.
  std::string desktop_fingerprint;
  /// Desktop events, subscribed BEFORE admission read `device`: a device
  /// change published while admission ran (a revocation, an approval) is
  /// waiting here when the loop starts, instead of being lost between the
  /// read and the subscription. Use it from the session's own coroutine.
  EventReceiver events;
};

/// Runs the loop until the phone closes (success), the device is revoked or
/// deleted (success, after the status push and a close), or an error.
Task<Result<void, PeerSessionError>> run_peer_loop(PeerTransport& transport, AdmittedPeer admitted);

}  // namespace dz
