// The dispatcher of a phone's requests. One routing table (peer_dispatch.cc)
// holds a row per message type: how the request is authorised and what
// runs it. The dispatcher applies the row: it authorises the device (once,
// before anything else runs), then answers at once, sends the control
// plane's answer, or starts the session's single in-flight operation for
// slow work (launches, agent reads, terminal control, scrollback,
// attachment commits, prompts). A type only the desktop sends is refused
// as "invalid_message_direction" after the device check.
//
// A new message type is a row in that table and one handler.
//
// Also the launch settlement and the task snapshot sender.
#pragma once

#include <optional>
#include <string_view>

#include "control/control_envelope.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_context.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_error.h"
#include "platform/result.h"
#include "platform/task.h"
#include "task_launch/task_launcher.h"

namespace dz {

/// Handles one request by its route; an operation to put in flight, or
/// none. Fails only when a reply cannot be sealed or sent, or a task
/// snapshot cannot be built; the session then ends.
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_peer_request(PeerContext ctx,
                                                                                 control::ControlEnvelope envelope);

/// Sends a fresh task_snapshot (or "task_snapshot_too_large").
Task<Result<void, PeerSessionError>> send_task_snapshot(PeerTransport& transport, E2eeSession& session,
                                                        const AppState& app);

/// `error` {code, message} of a launch that failed.
control::ControlEnvelope launch_error_reply(const TaskLaunchError& error);

/// Settles a prepared launch or its error into the reply for the phone:
/// authorises (a refusal drops the prepared launch, releasing the launch
/// lock), then commits. Runs inside the launch operation, so the lock is
/// released as soon as the operation ends, even if its session never gets
/// to the outcome (a session stuck sending to a phone that stopped reading).
Task<control::ControlEnvelope> settle_task_launch(const AppState& app, PairedPeer peer,
                                                  Result<PreparedTaskLaunch, TaskLaunchError> launch,
                                                  std::string_view operation);

/// prepare_task_launch, then settle_task_launch with "start" or "resume".
PeerOperation start_launch_operation(const AppState& app, const PairedPeer& peer, TaskLaunchRequest request,
                                     std::string_view kind);
/// run_agent_operation; a resume launch it returns is settled inside the
/// operation as a "resume" launch.
PeerOperation start_agent_operation(const AppState& app, const PairedPeer& peer, AgentOperationRequest request,
                                    std::optional<std::string> task_id);

/// The control plane's answer of a type's route; null for a type whose
/// route is not the control plane's (a session handler, a task-bound
/// request, a type only the desktop sends).
ControlAnswer control_answer_of(control::MessageType type);

}  // namespace dz
