// ControlMessage: the 48 message types of the encrypted control channel.
//
// The variant's index is the MessageType; each alternative holds the
// message's data (declared in messages_devices.h, messages_queries.h and
// messages_terminal.h). Framing ({"type":..,"data":..}) lives in
// control_envelope.h; the data of each type is read and written here.
//
// Data rules shared by every type with fields: snake_case keys written in
// declaration order; on reading, keys in any order, unknown keys skipped,
// a repeated or missing required key refused, and the data must be an
// object (its array form is refused, while records inside it may still
// come as arrays).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/json.h"
#include "control/messages_devices.h"
#include "control/messages_queries.h"
#include "control/messages_terminal.h"
#include "platform/out_of_line_variant.h"

namespace dz::control {

enum class MessageType : std::uint8_t {
  Heartbeat,
  Acknowledge,
  DeviceApprovalRequest,
  ApproveDevice,
  RevokeDevice,
  DeleteDevice,
  DeviceStatusChanged,
  ResumeCredentialGranted,
  StartTask,
  LaunchTask,
  LaunchResumeTask,
  StopTask,
  OpenTask,
  GetTaskSnapshot,
  GetTaskMonitorStatus,
  TaskMonitorStatus,
  GetTaskCapabilities,
  TaskCapabilities,
  GetConversationHistory,
  ConversationHistoryPage,
  GetManagedProcessSnapshot,
  GetManagedProcessTreeSnapshot,
  ManagedProcessSnapshot,
  TaskRequestError,
  ListAgentHistory,
  ResumeAgentHistory,
  AgentHistorySnapshot,
  SubscribeTerminal,
  GetTerminalScrollback,
  UnsubscribeTerminal,
  CommandAccepted,
  TaskSnapshot,
  TerminalInput,
  TerminalKeyInput,
  TerminalOutput,
  TerminalEvent,
  TerminalEventChunk,
  TerminalScrollback,
  TerminalScrollbackChunk,
  ResizeTerminal,
  BeginAttachment,
  AttachmentUploadReady,
  AttachmentChunk,
  AttachmentProgress,
  CommitAttachment,
  AttachmentReady,
  SubmitPrompt,
  Error,
};

inline constexpr std::size_t kMessageTypeCount = 48;

inline constexpr std::array<std::string_view, kMessageTypeCount> kMessageTypeNames{
    "heartbeat",
    "acknowledge",
    "device_approval_request",
    "approve_device",
    "revoke_device",
    "delete_device",
    "device_status_changed",
    "resume_credential_granted",
    "start_task",
    "launch_task",
    "launch_resume_task",
    "stop_task",
    "open_task",
    "get_task_snapshot",
    "get_task_monitor_status",
    "task_monitor_status",
    "get_task_capabilities",
    "task_capabilities",
    "get_conversation_history",
    "conversation_history_page",
    "get_managed_process_snapshot",
    "get_managed_process_tree_snapshot",
    "managed_process_snapshot",
    "task_request_error",
    "list_agent_history",
    "resume_agent_history",
    "agent_history_snapshot",
    "subscribe_terminal",
    "get_terminal_scrollback",
    "unsubscribe_terminal",
    "command_accepted",
    "task_snapshot",
    "terminal_input",
    "terminal_key_input",
    "terminal_output",
    "terminal_event",
    "terminal_event_chunk",
    "terminal_scrollback",
    "terminal_scrollback_chunk",
    "resize_terminal",
    "begin_attachment",
    "attachment_upload_ready",
    "attachment_chunk",
    "attachment_progress",
    "commit_attachment",
    "attachment_ready",
    "submit_prompt",
    "error",
};

constexpr std::string_view message_type_name(MessageType t) { return kMessageTypeNames[static_cast<std::size_t>(t)]; }

/// The two types that carry no data.
constexpr bool message_type_has_data(MessageType t) {
  return t != MessageType::Heartbeat && t != MessageType::GetTaskSnapshot;
}

/// Who sends a message type. A phone that sends a desktop-only type is
/// answered with "invalid_message_direction"; the desktop never sends a
/// phone-only type.
enum class MessageDirection : std::uint8_t { PhoneToDesktop, DesktopToPhone, Both };

constexpr MessageDirection message_direction(MessageType t) {
  switch (t) {
    case MessageType::Acknowledge:
      return MessageDirection::Both;
    case MessageType::DeviceApprovalRequest:
    case MessageType::DeviceStatusChanged:
    case MessageType::ResumeCredentialGranted:
    case MessageType::TaskMonitorStatus:
    case MessageType::TaskCapabilities:
    case MessageType::ConversationHistoryPage:
    case MessageType::ManagedProcessSnapshot:
    case MessageType::TaskRequestError:
    case MessageType::AgentHistorySnapshot:
    case MessageType::CommandAccepted:
    case MessageType::TaskSnapshot:
    case MessageType::TerminalOutput:
    case MessageType::TerminalEvent:
    case MessageType::TerminalEventChunk:
    case MessageType::TerminalScrollback:
    case MessageType::TerminalScrollbackChunk:
    case MessageType::AttachmentUploadReady:
    case MessageType::AttachmentProgress:
    case MessageType::AttachmentReady:
    case MessageType::Error:
      return MessageDirection::DesktopToPhone;
    case MessageType::Heartbeat:
    case MessageType::ApproveDevice:
    case MessageType::RevokeDevice:
    case MessageType::DeleteDevice:
    case MessageType::StartTask:
    case MessageType::LaunchTask:
    case MessageType::LaunchResumeTask:
    case MessageType::StopTask:
    case MessageType::OpenTask:
    case MessageType::GetTaskSnapshot:
    case MessageType::GetTaskMonitorStatus:
    case MessageType::GetTaskCapabilities:
    case MessageType::GetConversationHistory:
    case MessageType::GetManagedProcessSnapshot:
    case MessageType::GetManagedProcessTreeSnapshot:
    case MessageType::ListAgentHistory:
    case MessageType::ResumeAgentHistory:
    case MessageType::SubscribeTerminal:
    case MessageType::GetTerminalScrollback:
    case MessageType::UnsubscribeTerminal:
    case MessageType::TerminalInput:
    case MessageType::TerminalKeyInput:
    case MessageType::ResizeTerminal:
    case MessageType::BeginAttachment:
    case MessageType::AttachmentChunk:
    case MessageType::CommitAttachment:
    case MessageType::SubmitPrompt:
      return MessageDirection::PhoneToDesktop;
  }
  return MessageDirection::Both;
}

/// True for the types a phone may send; the rest are answered with
/// "invalid_message_direction".
constexpr bool phone_may_send(MessageType t) { return message_direction(t) != MessageDirection::DesktopToPhone; }

using ControlMessageVariant = std::variant<
    Heartbeat,
    Acknowledge,
    DeviceApprovalRequest,
    ApproveDevice,
    RevokeDevice,
    DeleteDevice,
    DeviceStatusChanged,
    ResumeCredentialGranted,
    StartTask,
    LaunchTask,
    LaunchResumeTask,
    StopTask,
    OpenTask,
    GetTaskSnapshot,
    GetTaskMonitorStatus,
    TaskMonitorStatus,
    GetTaskCapabilities,
    TaskCapabilities,
    GetConversationHistory,
    ConversationHistoryPage,
    GetManagedProcessSnapshot,
    GetManagedProcessTreeSnapshot,
    ManagedProcessSnapshot,
    TaskRequestError,
    ListAgentHistory,
    ResumeAgentHistory,
    AgentHistorySnapshot,
    SubscribeTerminal,
    GetTerminalScrollback,
    UnsubscribeTerminal,
    CommandAccepted,
    TaskSnapshot,
    TerminalInput,
    TerminalKeyInput,
    TerminalOutput,
    TerminalEvent,
    TerminalEventChunk,
    TerminalScrollback,
    TerminalScrollbackChunk,
    ResizeTerminal,
    BeginAttachment,
    AttachmentUploadReady,
    AttachmentChunk,
    AttachmentProgress,
    CommitAttachment,
    AttachmentReady,
    SubmitPrompt,
    Error>;

/// One message (copies, moves and destruction compiled in messages.cc).
using ControlMessage = OutOfLineVariant<ControlMessageVariant>;

inline MessageType message_type(const ControlMessage& m) { return static_cast<MessageType>(m.index()); }

/// Reads the data of a message of type `t` with the reader at the data
/// value (an object; for ResumeCredentialGranted the grant record). Not
/// called for the two types without data (fails if it is).
json::ReadResult<ControlMessage> read_message_data(MessageType t, json::Reader& r);

/// Writes the data of `m` (not called for the two types without data).
void write_message_data(const ControlMessage& m, json::Writer& w);

}  // namespace dz::control
