// MessageType: the 48 message types of the encrypted control channel, and
// the one table of their wire names and of who sends each.
//
// The enum is the ControlMessage variant's index: each message's data type
// names its own enum value (`kType`), and messages.h checks, entry by
// entry, that the variant's alternative at index i is the type tagged i.
// A new message type is an enum value, a row here, its data type (tagged)
// in the variant, and its route in the peer door's table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

/// Who sends a message type. A phone that sends a desktop-only type is
/// answered with "invalid_message_direction"; the desktop never sends a
/// phone-only type.
enum class MessageDirection : std::uint8_t { PhoneToDesktop, DesktopToPhone, Both };

struct MessageTypeRow {
  MessageType type;
  std::string_view name;
  MessageDirection direction;
};

namespace message_rows {
inline constexpr MessageDirection kPhone = MessageDirection::PhoneToDesktop;
inline constexpr MessageDirection kDesktop = MessageDirection::DesktopToPhone;
inline constexpr MessageDirection kBoth = MessageDirection::Both;
}  // namespace message_rows

/// One row per type, in enum order (checked below).
inline constexpr std::array<MessageTypeRow, kMessageTypeCount> kMessageTypeRows = [] {
  using namespace message_rows;
  return std::array<MessageTypeRow, kMessageTypeCount>{{
    {MessageType::Heartbeat, "heartbeat", kPhone},
    {MessageType::Acknowledge, "acknowledge", kBoth},
    {MessageType::DeviceApprovalRequest, "device_approval_request", kDesktop},
    {MessageType::ApproveDevice, "approve_device", kPhone},
    {MessageType::RevokeDevice, "revoke_device", kPhone},
    {MessageType::DeleteDevice, "delete_device", kPhone},
    {MessageType::DeviceStatusChanged, "device_status_changed", kDesktop},
    {MessageType::ResumeCredentialGranted, "resume_credential_granted", kDesktop},
    {MessageType::StartTask, "start_task", kPhone},
    {MessageType::LaunchTask, "launch_task", kPhone},
    {MessageType::LaunchResumeTask, "launch_resume_task", kPhone},
    {MessageType::StopTask, "stop_task", kPhone},
    {MessageType::OpenTask, "open_task", kPhone},
    {MessageType::GetTaskSnapshot, "get_task_snapshot", kPhone},
    {MessageType::GetTaskMonitorStatus, "get_task_monitor_status", kPhone},
    {MessageType::TaskMonitorStatus, "task_monitor_status", kDesktop},
    {MessageType::GetTaskCapabilities, "get_task_capabilities", kPhone},
    {MessageType::TaskCapabilities, "task_capabilities", kDesktop},
    {MessageType::GetConversationHistory, "get_conversation_history", kPhone},
    {MessageType::ConversationHistoryPage, "conversation_history_page", kDesktop},
    {MessageType::GetManagedProcessSnapshot, "get_managed_process_snapshot", kPhone},
    {MessageType::GetManagedProcessTreeSnapshot, "get_managed_process_tree_snapshot", kPhone},
    {MessageType::ManagedProcessSnapshot, "managed_process_snapshot", kDesktop},
    {MessageType::TaskRequestError, "task_request_error", kDesktop},
    {MessageType::ListAgentHistory, "list_agent_history", kPhone},
    {MessageType::ResumeAgentHistory, "resume_agent_history", kPhone},
    {MessageType::AgentHistorySnapshot, "agent_history_snapshot", kDesktop},
    {MessageType::SubscribeTerminal, "subscribe_terminal", kPhone},
    {MessageType::GetTerminalScrollback, "get_terminal_scrollback", kPhone},
    {MessageType::UnsubscribeTerminal, "unsubscribe_terminal", kPhone},
    {MessageType::CommandAccepted, "command_accepted", kDesktop},
    {MessageType::TaskSnapshot, "task_snapshot", kDesktop},
    {MessageType::TerminalInput, "terminal_input", kPhone},
    {MessageType::TerminalKeyInput, "terminal_key_input", kPhone},
    {MessageType::TerminalOutput, "terminal_output", kDesktop},
    {MessageType::TerminalEvent, "terminal_event", kDesktop},
    {MessageType::TerminalEventChunk, "terminal_event_chunk", kDesktop},
    {MessageType::TerminalScrollback, "terminal_scrollback", kDesktop},
    {MessageType::TerminalScrollbackChunk, "terminal_scrollback_chunk", kDesktop},
    {MessageType::ResizeTerminal, "resize_terminal", kPhone},
    {MessageType::BeginAttachment, "begin_attachment", kPhone},
    {MessageType::AttachmentUploadReady, "attachment_upload_ready", kDesktop},
    {MessageType::AttachmentChunk, "attachment_chunk", kPhone},
    {MessageType::AttachmentProgress, "attachment_progress", kDesktop},
    {MessageType::CommitAttachment, "commit_attachment", kPhone},
    {MessageType::AttachmentReady, "attachment_ready", kDesktop},
    {MessageType::SubmitPrompt, "submit_prompt", kPhone},
    {MessageType::Error, "error", kDesktop},
  }};
}();

constexpr bool message_type_rows_in_enum_order() {
  for (std::size_t i = 0; i < kMessageTypeRows.size(); ++i) {
    if (static_cast<std::size_t>(kMessageTypeRows[i].type) != i) return false;
  }
  return true;
}
static_assert(message_type_rows_in_enum_order(), "kMessageTypeRows must list the types in enum order");

/// The wire names by type, as the tagged readers want them.
inline constexpr std::array<std::string_view, kMessageTypeCount> kMessageTypeNames = [] {
  std::array<std::string_view, kMessageTypeCount> names{};
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) names[i] = kMessageTypeRows[i].name;
  return names;
}();

constexpr std::string_view message_type_name(MessageType t) {
  return kMessageTypeRows[static_cast<std::size_t>(t)].name;
}

constexpr MessageDirection message_direction(MessageType t) {
  return kMessageTypeRows[static_cast<std::size_t>(t)].direction;
}

/// True for the types a phone may send; the rest are answered with
/// "invalid_message_direction".
constexpr bool phone_may_send(MessageType t) { return message_direction(t) != MessageDirection::DesktopToPhone; }

/// The two types that carry no data.
constexpr bool message_type_has_data(MessageType t) {
  return t != MessageType::Heartbeat && t != MessageType::GetTaskSnapshot;
}

}  // namespace dz::control
