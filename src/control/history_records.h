// History, process and capability records: the five plain records that the
// desktop sends inside task-query answers (agent_history_snapshot,
// conversation_history_page, managed_process_snapshot, task_capabilities).
//
// Keys are camelCase. Unlike TaskSpec and ManagedTask, every one of these
// records refuses keys it does not define, in the object form and in the
// array form read from a buffered message alike. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/enums.h"
#include "control/json.h"

namespace dz {

/// One past conversation of an agent, offered for resuming.
struct AgentHistoryItem {
  std::string id;  // the agent's conversation id (Codex: the thread id)
  std::string cwd;
  std::string project_name;
  std::string name;
  std::string preview;
  std::string source;
  std::int64_t updated_at = 0;  // Unix seconds; 0 when the agent gives none
  std::int64_t created_at = 0;  // Unix seconds; 0 when the agent gives none

  friend bool operator==(const AgentHistoryItem&, const AgentHistoryItem&) = default;
};

/// One entry of a managed task's structured conversation.
struct ConversationHistoryItem {
  std::string id;
  std::uint64_t sequence = 0;  // position in the conversation, from 1
  std::string role;
  std::string kind;
  std::string text;
  std::string title;
  std::string detail;
  std::string status;  // "live", "error" or "complete"
  std::string at;      // RFC 3339
  std::string source;
  json::Value meta;  // required on reading; a present null is a value

  friend bool operator==(const ConversationHistoryItem&, const ConversationHistoryItem&) = default;
};

/// One process of a managed task's process tree.
struct ManagedProcessSnapshotItem {
  std::string id;
  std::string session;
  AgentProvider provider = AgentProvider::Codex;
  std::string project_name;
  std::string working_directory;
  TaskStatus status = TaskStatus::Starting;
  std::optional<std::uint32_t> pid;  // written as null when absent
  // The rest leave their keys out when absent.
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> stat;
  std::optional<std::uint64_t> elapsed_seconds;

  friend bool operator==(const ManagedProcessSnapshotItem&, const ManagedProcessSnapshotItem&) = default;
};

/// How the conversation history of one task can be read.
struct ConversationHistoryCapability {
  bool supported = false;
  bool structured = false;
  std::string preferred_source;
  std::string fallback_source;
  bool paginated = false;
  std::uint16_t max_page_items = 0;

  friend bool operator==(const ConversationHistoryCapability&, const ConversationHistoryCapability&) = default;
};

/// How the process tree of one task can be read.
struct ProcessSnapshotCapability {
  bool supported = false;
  bool read_only = false;
  std::string scope;
  bool limited = false;
  std::uint16_t max_items = 0;

  friend bool operator==(const ProcessSnapshotCapability&, const ProcessSnapshotCapability&) = default;
};

/// Append the record as one compact JSON object. Never fail.
void write_agent_history_item_json(const AgentHistoryItem& item, json::Writer& w);
void write_conversation_history_item_json(const ConversationHistoryItem& item, json::Writer& w);
void write_managed_process_snapshot_item_json(const ManagedProcessSnapshotItem& item, json::Writer& w);
void write_conversation_history_capability_json(const ConversationHistoryCapability& cap, json::Writer& w);
void write_process_snapshot_capability_json(const ProcessSnapshotCapability& cap, json::Writer& w);

/// Read one record in object or array form at the reader's position. The
/// array form of ManagedProcessSnapshotItem may end after `pid`; all other
/// arrays need every field.
json::ReadResult<AgentHistoryItem> read_agent_history_item_json(json::Reader& r);
json::ReadResult<ConversationHistoryItem> read_conversation_history_item_json(json::Reader& r);
json::ReadResult<ManagedProcessSnapshotItem> read_managed_process_snapshot_item_json(json::Reader& r);
json::ReadResult<ConversationHistoryCapability> read_conversation_history_capability_json(json::Reader& r);
json::ReadResult<ProcessSnapshotCapability> read_process_snapshot_capability_json(json::Reader& r);

}  // namespace dz
