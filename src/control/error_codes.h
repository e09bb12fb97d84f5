// The phone door's one table of errors: every refusal a phone is sent, each
// with its wire name (the "code" of an `error` or `task_request_error`) and
// its Chinese message. ControlErrorCode holds the control plane's refusals,
// which the layers below the door report too (a terminal control failure,
// a task manager error); PeerErrorCode the refusals of the peer session's
// own requests. Refusals of other components carry their own texts beside
// their error types (attachments, the task launcher) and are passed through
// as they are.
//
// Lookups are total and never fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/task_error.h"

namespace dz::control {

enum class ControlErrorCode : std::uint8_t {
  InvalidPeer,              ///< the claimed identity fails validate_peer_device_claim
  DevicePendingApproval,    ///< unknown fingerprint, or still awaiting approval
  DeviceRevoked,            ///< the device has been revoked
  DeviceIdentityMismatch,   ///< no stored key, or another key than the claimed one
  DesktopOnlyOperation,     ///< a phone tried to approve, revoke or delete a device
  DesktopPolicyRequired,    ///< a phone asked for a Codex mode other than "inherit"
  InvalidMessageDirection,  ///< a phone sent a type only the desktop sends
  InvalidTask,              ///< a task spec was refused, or its session is taken
  TaskNotRunning,           ///< the task is not found or not running
  InvalidTerminalInput,     ///< terminal input was refused
  InvalidTerminalKey,       ///< not one of the TerminalKey names
  InvalidTerminalSize,      ///< a terminal size was refused
  TerminalUnavailable,      ///< the terminal control of a running task failed
  DeviceServiceFailed,      ///< the device store failed during authorisation
  TaskServiceFailed,        ///< the task service failed at run time or in storage
  TaskSnapshotFailed,       ///< the task snapshot could not be written
};

inline constexpr std::size_t kControlErrorCodeCount = 16;

/// The message shared by the codes that have none of their own.
inline constexpr std::string_view kGenericControlErrorMessage = "请求未完成，请检查输入或电脑端状态。";

/// Wire name, e.g. "invalid_peer".
std::string_view control_error_code_name(ControlErrorCode code);
/// The code's own Chinese message, or the generic one.
std::string_view control_error_code_message(ControlErrorCode code);

/// What a task manager failure tells the phone. The failure's text is
/// dropped: it may name desktop paths or database details.
ControlErrorCode task_error_code(TaskError error);

/// The peer session's own refusals. Several share a wire name and differ in
/// what the phone is told (a task that is missing is still
/// "task_not_running", as the phone reads it).
enum class PeerErrorCode : std::uint8_t {
  PeerBusy,                           ///< a request arrived with the waiting line full
  SessionAdmissionRejected,           ///< a resume credential was refused
  TaskCommandFailed,                  ///< a task command failed on the desktop
  InvalidRequestId,                   ///< a task-bound request's request_id is malformed
  InvalidTaskRequest,                 ///< a task-bound request's task_id is malformed
  InvalidConversationHistoryRequest,  ///< a conversation page's task, cursor or limit
  InvalidProcessSnapshotRequest,      ///< a process snapshot's task or limit
  InvalidProcessTreeRequest,          ///< a process tree's task or limit
  UnsupportedResumeMode,              ///< no resume command for this provider and mode
  TaskNotFound,                       ///< the task is gone, or a newer task holds its session
  TooManyLiveClients,                 ///< the task's live terminal has all its clients
  LiveStateFailed,                    ///< the live terminal could not be subscribed
  TerminalReplayLagged,               ///< the subscribed terminal outran the phone
  TerminalEventTooLarge,              ///< a terminal event needs more chunks than allowed
  TerminalScrollbackTooLarge,         ///< a scrollback needs more chunks than allowed
  InvalidAttachmentChunk,             ///< a chunk's payload is not base64url, empty or too long
  AttachmentStagingFailed,            ///< a committed upload could not be staged in WSL
  PromptTextTooLarge,                 ///< a prompt's text is over its length
  AttachmentSlashCommand,             ///< a slash command with attachments
  EmptyPrompt,                        ///< neither text nor attachments
  AttachmentPromptTooLarge,           ///< the built prompt is over its size
  PromptFailed,                       ///< the prompt was not delivered
  PromptImageFailed,                  ///< an image of the prompt was not delivered
  AgentHistoryNotSupported,           ///< a resume from history for a provider other than Codex
  AgentHistoryListUnavailable,        ///< the Codex history could not be listed
  AgentHistoryItemUnavailable,        ///< the history item to resume is not found
  AgentHistoryTooLarge,               ///< no history item fits one message
  ConversationHistoryTooLarge,        ///< no conversation item fits one message
  TaskMonitorStatusUnavailable,       ///< the turn state could not be read
  ProcessTreeNoBridge,                ///< no task bridge is attached
  ProcessTreeUnsupported,             ///< the bridge does not know the command
  ProcessTreeUnavailable,             ///< the bridge failed the command
  ProcessTreeInvalidResponse,         ///< the bridge answered another session or kind
  ProcessTreeTooLarge,                ///< no process fits one message
};

inline constexpr std::size_t kPeerErrorCodeCount = 34;

/// Wire name, e.g. "peer_busy".
std::string_view peer_error_code_name(PeerErrorCode code);
/// The Chinese message.
std::string_view peer_error_code_message(PeerErrorCode code);

}  // namespace dz::control
