// Data of the control messages with which a phone queries one managed task
// (monitor status, capabilities, conversation history, processes) or the
// agent's own history, and of the desktop's answers. Included by
// messages.h; use that header.
//
// The five task queries carry a request_id of the phone's choosing, and
// every answer repeats it together with the task_id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/enums.h"
#include "control/history_records.h"
#include "control/message_type.h"

namespace dz::control {

struct GetTaskMonitorStatus {
  // This value must equal the struct's position in ControlMessageVariant. Adding or moving a
  // message means changing the enum and the variant together, or the static_assert in messages.h
  // stops the build.
  static constexpr MessageType kType = MessageType::GetTaskMonitorStatus;
  std::string request_id;
  std::string task_id;
  friend bool operator==(const GetTaskMonitorStatus&, const GetTaskMonitorStatus&) = default;
};

struct TaskMonitorStatus {
  static constexpr MessageType kType = MessageType::TaskMonitorStatus;
  std::string request_id;
  std::string task_id;
  // The false is only a starting value for a struct built in code; the field table requires the
  // key, so it never hides a missing one.
  bool running = false;
  // state and revision are free text to the reader, which accepts any string for them.
  std::string state;
  std::string revision;
  std::string source;  // "managed-task" or "codex-app-server"
  friend bool operator==(const TaskMonitorStatus&, const TaskMonitorStatus&) = default;
};

struct GetTaskCapabilities {
  static constexpr MessageType kType = MessageType::GetTaskCapabilities;
  std::string request_id;
  std::string task_id;
  friend bool operator==(const GetTaskCapabilities&, const GetTaskCapabilities&) = default;
};

struct TaskCapabilities {
  static constexpr MessageType kType = MessageType::TaskCapabilities;
  std::string request_id;
  std::string task_id;
  // Held by value and required: an unsupported feature has to be described inside the record, not
  // by leaving the record out.
  ConversationHistoryCapability conversation_history;
  ProcessSnapshotCapability process_snapshot;
  friend bool operator==(const TaskCapabilities&, const TaskCapabilities&) = default;
};

struct GetConversationHistory {
  static constexpr MessageType kType = MessageType::GetConversationHistory;
  std::string request_id;
  std::string task_id;
  // An optional keeps "no bound" apart from a bound of 0, which a plain integer could not do.
  std::optional<std::uint64_t> before;  // null when absent: the first page
  // Zero is written as it stands, so a sender has to set this itself.
  std::uint16_t limit = 0;
  friend bool operator==(const GetConversationHistory&, const GetConversationHistory&) = default;
};

struct ConversationHistoryPage {
  static constexpr MessageType kType = MessageType::ConversationHistoryPage;
  std::string request_id;
  std::string task_id;
  std::string source;
  std::optional<std::string> thread_id;  // null when absent
  // Reading is all or nothing: one item that fails to read loses the page.
  std::vector<ConversationHistoryItem> items;
  // Set this together with next_before; the type lets them disagree.
  bool has_more = false;
  std::optional<std::uint64_t> next_before;  // null when absent
  std::string message;
  friend bool operator==(const ConversationHistoryPage&, const ConversationHistoryPage&) = default;
};

struct GetManagedProcessSnapshot {
  static constexpr MessageType kType = MessageType::GetManagedProcessSnapshot;
  std::string request_id;
  std::string task_id;
  std::uint16_t limit = 0;
  friend bool operator==(const GetManagedProcessSnapshot&, const GetManagedProcessSnapshot&) = default;
};

// The members equal those of GetManagedProcessSnapshot, but one struct can hold only one kType,
// and the variant's index is what selects the message type. Merging the two would lose the
// difference between the requests. The variant has no tree-specific answer type.
struct GetManagedProcessTreeSnapshot {
  static constexpr MessageType kType = MessageType::GetManagedProcessTreeSnapshot;
  std::string request_id;
  std::string task_id;
  std::uint16_t limit = 0;
  friend bool operator==(const GetManagedProcessTreeSnapshot&, const GetManagedProcessTreeSnapshot&) = default;
};

struct ManagedProcessSnapshot {
  static constexpr MessageType kType = MessageType::ManagedProcessSnapshot;
  std::string request_id;
  std::string task_id;
  std::string source;
  std::vector<ManagedProcessSnapshotItem> processes;
  // Sent beside the list because the number of processes alone cannot show whether any were left
  // out.
  bool limited = false;
  std::string message;
  friend bool operator==(const ManagedProcessSnapshot&, const ManagedProcessSnapshot&) = default;
};

// Unlike Error, which has only a code and a message, this names the query and the task, so one
// failed query can be reported without touching others in progress.
struct TaskRequestError {
  static constexpr MessageType kType = MessageType::TaskRequestError;
  std::string request_id;
  std::string task_id;
  std::string code;
  std::string message;
  friend bool operator==(const TaskRequestError&, const TaskRequestError&) = default;
};

struct ListAgentHistory {
  static constexpr MessageType kType = MessageType::ListAgentHistory;
  // Codex is just the initial value; a message that lacks the provider is refused, not assumed to
  // mean Codex.
  AgentProvider provider = AgentProvider::Codex;
  std::uint16_t limit = 0;
  friend bool operator==(const ListAgentHistory&, const ListAgentHistory&) = default;
};

struct ResumeAgentHistory {
  static constexpr MessageType kType = MessageType::ResumeAgentHistory;
  AgentProvider provider = AgentProvider::Codex;
  std::string thread_id;
  friend bool operator==(const ResumeAgentHistory&, const ResumeAgentHistory&) = default;
};

struct AgentHistorySnapshot {
  static constexpr MessageType kType = MessageType::AgentHistorySnapshot;
  AgentProvider provider = AgentProvider::Codex;
  std::vector<AgentHistoryItem> items;
  // There is no position to continue from, as there is in ConversationHistoryPage;
  // ListAgentHistory can vary only its limit.
  bool has_more = false;
  std::string message;
  friend bool operator==(const AgentHistorySnapshot&, const AgentHistorySnapshot&) = default;
};

}  // namespace dz::control
