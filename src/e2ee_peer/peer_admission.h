// Admission: the first phase of a peer session. The Noise handshake as the
// responder (each awaited message within HANDSHAKE_FRAME_TIMEOUT), then the
// phone is admitted by its one-time ticket (and registered as a pending
// device) or by its resume credential (and its record looked up), a
// ticket-paired phone is granted its resume credential, and the phone is
// told its device state.
//
// Nothing is sent to a phone whose handshake, ticket or registration fails:
// it only sees the connection close. A refused or orphaned resume
// credential is the one refusal that is answered ("session_admission_
// rejected"), followed by a close.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/task_records.h"
#include "e2ee_peer/peer_loop.h"
#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"
#include "services/app_state.h"
#include "storage/device_records.h"

namespace dz {

/// The longest wait for each of the phone's two handshake messages, counted
/// afresh for each: a connection that never completes its handshake holds
/// the daemon at most about twice this long.
inline constexpr std::chrono::seconds HANDSHAKE_FRAME_TIMEOUT{12};

/// The next frame within HANDSHAKE_FRAME_TIMEOUT: HandshakeTimeout when the
/// deadline passes (pings answered meanwhile do not restart it),
/// ConnectionClosed when the phone closed, Transport for a transport error.
Task<Result<std::vector<std::uint8_t>, PeerSessionError>> receive_handshake_frame(PeerTransport& transport);

/// Sends error "session_admission_rejected" and closes. A failed send is
/// returned without closing.
Task<Result<void, PeerSessionError>> reject_admission(PeerTransport& transport, E2eeSession& session);

/// Issues the device's resume credential, bound to its key and the desktop
/// fingerprint (store work, done under the admission pass); Resume when it
/// cannot be issued.
Task<Result<ResumeCredentialGrant, PeerSessionError>> issue_device_credential(const AppState& state,
                                                                              const DeviceRecord& record,
                                                                              std::string_view desktop_fingerprint);

/// Sends an issued credential as resume_credential_granted and wipes the
/// caller's copy of the credential text.
Task<Result<void, PeerSessionError>> grant_resume_credential(PeerTransport& transport, E2eeSession& session,
                                                             ResumeCredentialGrant grant);

/// device_approval_request {id, name, fingerprint} for a pending record,
/// device_status_changed {id, status} otherwise.
Task<Result<void, PeerSessionError>> announce_device_state(PeerTransport& transport, E2eeSession& session,
                                                           const DeviceRecord& record);

/// The first record whose id is `device_id` and whose public key text is
/// present and equal, byte for byte, to `public_key`.
std::optional<DeviceRecord> find_registered_device(std::vector<DeviceRecord> records, std::string_view device_id,
                                                   std::string_view public_key);

/// Runs the first phase: the admitted phone (its device state announced,
/// its record not revoked) for the loop; nullopt for an orderly end (a
/// refused credential answered and closed, a revoked device told and
/// closed); or the error that ended the session, marked
/// before_authentication() when it came before the phone's ticket or
/// credential was accepted (a refusal of either included), unless it is
/// the daemon's own (HandshakeComputation: the job computing message 2
/// failed). The handshake
/// holds a place among the unfinished ones (AppState's peer_limits) and
/// ends with HandshakeEvicted when a newer connection takes it; the news
/// is posted to the caller's executor, which must serialise the session (a
/// strand, as the transports require).
Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> admit_peer(const AppState& state, PeerTransport& transport);

}  // namespace dz
