// ControlPlane: authorises a paired phone's device and answers the small
// control messages of the encrypted channel (heartbeat, acknowledge, the
// device operations a phone may not perform, start/stop/open, terminal text,
// keys and sizes). It knows nothing of transports or encryption: an answer
// takes an opened envelope and returns the reply envelope, if any, for the
// peer session to seal and send. Which message gets which answer, and when
// the device is authorised, is the peer door's routing table
// (peer_dispatch.cc).
//
// A cheap value of shared handles, made from AppState. No lock and no state
// of its own (terminal text and keys take the state's shared per-session
// input lock); any number of sessions call it at once. Authorisation looks
// the phone up in the device store on every call (the store keeps the table
// in memory and drops that copy with every change), so an approval or a
// revocation on the desktop takes effect at the phone's next request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/pairing.h"
#include "services/app_state.h"
#include "storage/device_records.h"

namespace dz {

class DeviceRegistry;
class TaskManager;
class TerminalControl;

/// Bounds of a phone's terminal requests.
inline constexpr std::size_t kMaxTerminalInputBytes = 32'768;
inline constexpr std::uint16_t kMinTerminalColumns = 40;
inline constexpr std::uint16_t kMaxTerminalColumns = 240;
inline constexpr std::uint16_t kMinTerminalRows = 12;
inline constexpr std::uint16_t kMaxTerminalRows = 80;

struct ControlPlane {
  std::shared_ptr<DeviceRegistry> devices;
  std::shared_ptr<TaskManager> tasks;
  std::shared_ptr<TerminalControl> terminal;
  /// The state's per-session input locks, also taken by the local API: a
  /// phone's text or key waits while the desktop's delayed submit holds its
  /// session between the text and the Enter.
  std::shared_ptr<TerminalInputLocks> input_locks;
};

/// The control plane over the state's shared services.
ControlPlane control_plane_of(const AppState& state);

/// Allowed, or why not: invalid_peer (malformed claim), device_service_failed
/// (the store failed), device_pending_approval (no record with the peer's
/// fingerprint, or still pending), device_identity_mismatch (that record has
/// no key or another key), device_revoked.
Task<Result<void, control::ControlErrorCode>> authorize_peer_device(const ControlPlane& plane,
                                                                    const PairedPeer& peer);
/// The same over the state's own control plane (a session's phone).
Task<Result<void, control::ControlErrorCode>> authorize_peer_device(const AppState& state, const PairedPeer& peer);

/// Enters a newly ticket-paired phone as a pending device (publishing
/// device_pending): invalid_peer, or device_service_failed when saving fails.
Task<Result<DeviceCommandOutcome, control::ControlErrorCode>> register_paired_device(const ControlPlane& plane,
                                                                                     const PairedPeer& peer);

/// The task with this id: task_not_running when there is none, the task
/// error's code when the store fails. The id is not validated here.
Task<Result<ManagedTask, control::ControlErrorCode>> find_task_for_peer(const ControlPlane& plane,
                                                                        std::string task_id);
/// As find_task_for_peer, and task_not_running unless the task is running.
Task<Result<ManagedTask, control::ControlErrorCode>> find_running_task_for_peer(const ControlPlane& plane,
                                                                                std::string task_id);

/// One answer of the control plane, for a device already authorised; never
/// fails (refusals are error replies).
using ControlAnswerFunction = Task<std::optional<control::ControlEnvelope>>(const ControlPlane& plane,
                                                                            control::ControlEnvelope envelope);
using ControlAnswer = ControlAnswerFunction*;

/// heartbeat: acknowledge with its messageId. acknowledge: no reply.
ControlAnswerFunction answer_heartbeat, answer_acknowledge;
/// Approving, revoking or deleting a device: desktop_only_operation.
ControlAnswerFunction answer_device_operation;
/// command_accepted "start", "stop" or "open", or the refusal.
ControlAnswerFunction answer_start_task, answer_stop_task, answer_open_task;
/// Terminal text, a key or a size for a running task: acknowledged with the
/// request's messageId once delivered.
ControlAnswerFunction answer_terminal_input, answer_terminal_key, answer_resize_terminal;

/// Authorises, then answers the message with the control plane's answer of
/// its route; a type that has none is refused as
/// "invalid_message_direction". For callers that hold no session (the
/// session itself dispatches through handle_peer_request).
Task<std::optional<control::ControlEnvelope>> handle_control_message(const ControlPlane& plane,
                                                                     const PairedPeer& peer,
                                                                     control::ControlEnvelope envelope);

/// The start checks of a phone's start_task, in order: Codex permission
/// "inherit" (desktop_policy_required), session name, project name (the
/// display-name rules), working directory, agent command line (each
/// invalid_task).
Result<void, control::ControlErrorCode> check_peer_task_spec(const TaskSpec& spec);

}  // namespace dz
