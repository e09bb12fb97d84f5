// Field tables of the 45 message types that carry an object (internal to
// dz_control; included by messages.cc only). Each table lists the keys in
// wire order with their absent-value rule (see record_fields.h).
#pragma once

#include <tuple>

#include "control/messages.h"
#include "control/record_fields.h"

namespace dz::control::fields {

// --- heartbeats, devices, pairing and tasks --------------------------------

constexpr auto table(Tag<Acknowledge>) { return std::tuple{req("message_id", &Acknowledge::message_id)}; }

// The order of entries here is the order of keys on the wire, so moving one changes the bytes
// written. A required key must be present, but an empty string still satisfies it.
constexpr auto table(Tag<DeviceApprovalRequest>) {
  return std::tuple{
      req("id", &DeviceApprovalRequest::id),
      req("name", &DeviceApprovalRequest::name),
      req("fingerprint", &DeviceApprovalRequest::fingerprint),
  };
}

// A message without approve is refused; were it optional, the struct's default false would stand
// in and read as a denial nobody sent.
constexpr auto table(Tag<ApproveDevice>) {
  return std::tuple{req("id", &ApproveDevice::id), req("approve", &ApproveDevice::approve)};
}

// revoked carries the direction, so false is written out as well as true, and a message that
// leaves it out fails instead of counting as false.
constexpr auto table(Tag<RevokeDevice>) {
  return std::tuple{req("id", &RevokeDevice::id), req("revoked", &RevokeDevice::revoked)};
}

// The data is an object even for one field, as in {"id":"d1"}; a bare string would not be read.
constexpr auto table(Tag<DeleteDevice>) { return std::tuple{req("id", &DeleteDevice::id)}; }

// The member's type picks the overloads: read_device_status on reading and wire_name on writing,
// so status travels as a string. The struct's default Pending never fills in for a missing key.
constexpr auto table(Tag<DeviceStatusChanged>) {
  return std::tuple{req("id", &DeviceStatusChanged::id), req("status", &DeviceStatusChanged::status)};
}

// The task sits one level down, as {"spec":{...}}. TaskSpec has its own read_into and write_value
// overloads, so its inner keys are governed by the task record code and not by a table in this
// namespace.
constexpr auto table(Tag<StartTask>) { return std::tuple{req("spec", &StartTask::spec)}; }

// With no display name just two keys are written. An empty name is still a value and goes out as
// "", so it stays distinct from none after a round trip.
constexpr auto table(Tag<LaunchTask>) {
  return std::tuple{
      req("provider", &LaunchTask::provider),
      req("cwd", &LaunchTask::cwd),
      omit_when_absent("display_name", &LaunchTask::display_name),
  };
}

// All four keys are written every time, because a missing target becomes null here, unlike
// display_name in LaunchTask. Reading is looser than writing: both null and a left-out key give
// none.
constexpr auto table(Tag<LaunchResumeTask>) {
  return std::tuple{
      req("provider", &LaunchResumeTask::provider),
      req("cwd", &LaunchResumeTask::cwd),
      req("mode", &LaunchResumeTask::mode),
      null_when_absent("target", &LaunchResumeTask::target),
  };
}

// StopTask and OpenTask have identical data, so the message type alone tells them apart; a reader
// must choose the table by type before it looks at the data.
constexpr auto table(Tag<StopTask>) { return std::tuple{req("task_id", &StopTask::task_id)}; }
constexpr auto table(Tag<OpenTask>) { return std::tuple{req("task_id", &OpenTask::task_id)}; }

// operation is read as plain text, so a word outside the listed ones passes this table and has to
// be dealt with by whoever uses the message.
constexpr auto table(Tag<CommandAccepted>) {
  return std::tuple{req("command_id", &CommandAccepted::command_id), req("operation", &CommandAccepted::operation)};
}

// The three entries follow three different rules. tasks must be present, though an empty list is
// fine and is written as []. The support flag uses opt, so a missing key leaves the member's false
// untouched. The directory key appears only when there is a value. One task that fails to read
// fails the whole snapshot, since the list reader stops at the first error.
constexpr auto table(Tag<TaskSnapshot>) {
  return std::tuple{
      req("tasks", &TaskSnapshot::tasks),
      opt("task_monitor_status_supported", &TaskSnapshot::task_monitor_status_supported),
      omit_when_absent("default_working_directory", &TaskSnapshot::default_working_directory),
  };
}

// This table is for errors with no request or task to refer to; TaskRequestError below adds both
// identifiers.
constexpr auto table(Tag<Error>) { return std::tuple{req("code", &Error::code), req("message", &Error::message)}; }

// --- task queries, history and processes -----------------------------------

constexpr auto table(Tag<GetTaskMonitorStatus>) {
  return std::tuple{req("request_id", &GetTaskMonitorStatus::request_id),
                    req("task_id", &GetTaskMonitorStatus::task_id)};
}

// running and state are separate required keys, and nothing here checks that they agree, so the
// sender must fill both consistently.
constexpr auto table(Tag<TaskMonitorStatus>) {
  return std::tuple{
      req("request_id", &TaskMonitorStatus::request_id),
      req("task_id", &TaskMonitorStatus::task_id),
      req("running", &TaskMonitorStatus::running),
      req("state", &TaskMonitorStatus::state),
      req("revision", &TaskMonitorStatus::revision),
      req("source", &TaskMonitorStatus::source),
  };
}

// The keys match those of GetTaskMonitorStatus, yet each type needs its own overload because the
// table is found through Tag<T> and holds member pointers of that struct.
constexpr auto table(Tag<GetTaskCapabilities>) {
  return std::tuple{req("request_id", &GetTaskCapabilities::request_id),
                    req("task_id", &GetTaskCapabilities::task_id)};
}

// Both capability values are nested records with readers of their own, reached through read_into.
// Leaving one out is an error, not a sign that the capability is unsupported.
constexpr auto table(Tag<TaskCapabilities>) {
  return std::tuple{
      req("request_id", &TaskCapabilities::request_id),
      req("task_id", &TaskCapabilities::task_id),
      req("conversation_history", &TaskCapabilities::conversation_history),
      req("process_snapshot", &TaskCapabilities::process_snapshot),
  };
}

// A request with no starting point is written as
// {"request_id":"r","task_id":"t","before":null,"limit":20}. A before of 0 is written as 0 and so
// differs from null.
constexpr auto table(Tag<GetConversationHistory>) {
  return std::tuple{
      req("request_id", &GetConversationHistory::request_id),
      req("task_id", &GetConversationHistory::task_id),
      null_when_absent("before", &GetConversationHistory::before),
      req("limit", &GetConversationHistory::limit),
  };
}

// Both optional members are written as null when empty, so a page has the same eight keys every
// time. has_more and next_before are copied independently: the table would accept has_more true
// beside a null next_before.
constexpr auto table(Tag<ConversationHistoryPage>) {
  return std::tuple{
      req("request_id", &ConversationHistoryPage::request_id),
      req("task_id", &ConversationHistoryPage::task_id),
      req("source", &ConversationHistoryPage::source),
      null_when_absent("thread_id", &ConversationHistoryPage::thread_id),
      req("items", &ConversationHistoryPage::items),
      req("has_more", &ConversationHistoryPage::has_more),
      null_when_absent("next_before", &ConversationHistoryPage::next_before),
      req("message", &ConversationHistoryPage::message),
  };
}

// limit is read as an unsigned 16-bit number and is required, so there is no default page size at
// this level.
constexpr auto table(Tag<GetManagedProcessSnapshot>) {
  return std::tuple{
      req("request_id", &GetManagedProcessSnapshot::request_id),
      req("task_id", &GetManagedProcessSnapshot::task_id),
      req("limit", &GetManagedProcessSnapshot::limit),
  };
}

// This must keep its own table even though the keys equal those above; the member pointers belong
// to a different struct.
constexpr auto table(Tag<GetManagedProcessTreeSnapshot>) {
  return std::tuple{
      req("request_id", &GetManagedProcessTreeSnapshot::request_id),
      req("task_id", &GetManagedProcessTreeSnapshot::task_id),
      req("limit", &GetManagedProcessTreeSnapshot::limit),
  };
}

// An empty process list is written as [] and message as "" when there is nothing to say. Neither
// key may be dropped, because a reader with this table refuses the data without them.
constexpr auto table(Tag<ManagedProcessSnapshot>) {
  return std::tuple{
      req("request_id", &ManagedProcessSnapshot::request_id),
      req("task_id", &ManagedProcessSnapshot::task_id),
      req("source", &ManagedProcessSnapshot::source),
      req("processes", &ManagedProcessSnapshot::processes),
      req("limited", &ManagedProcessSnapshot::limited),
      req("message", &ManagedProcessSnapshot::message),
  };
}

// The two identifiers come first and are both required, so a failure can be matched to the query
// that caused it.
constexpr auto table(Tag<TaskRequestError>) {
  return std::tuple{
      req("request_id", &TaskRequestError::request_id),
      req("task_id", &TaskRequestError::task_id),
      req("code", &TaskRequestError::code),
      req("message", &TaskRequestError::message),
  };
}

// There is no request_id here, so a reply can be related to this request only by its provider.
constexpr auto table(Tag<ListAgentHistory>) {
  return std::tuple{req("provider", &ListAgentHistory::provider), req("limit", &ListAgentHistory::limit)};
}

// thread_id is required here, while ConversationHistoryPage may carry null for it.
constexpr auto table(Tag<ResumeAgentHistory>) {
  return std::tuple{req("provider", &ResumeAgentHistory::provider),
                    req("thread_id", &ResumeAgentHistory::thread_id)};
}

// items are read one by one into a cleared list, and the first bad item makes the whole message
// fail.
constexpr auto table(Tag<AgentHistorySnapshot>) {
  return std::tuple{
      req("provider", &AgentHistorySnapshot::provider),
      req("items", &AgentHistorySnapshot::items),
      req("has_more", &AgentHistorySnapshot::has_more),
      req("message", &AgentHistorySnapshot::message),
  };
}

// --- terminal and attachments ---------------------------------------------

constexpr auto table(Tag<SubscribeTerminal>) {
  // Cursor 0 and no cursor stay distinct: 0 is written as 0, none as null, and a reader also takes
  // a missing key as none.
  return std::tuple{req("task_id", &SubscribeTerminal::task_id),
                    null_when_absent("after_cursor", &SubscribeTerminal::after_cursor)};
}

constexpr auto table(Tag<GetTerminalScrollback>) {
  return std::tuple{req("task_id", &GetTerminalScrollback::task_id)};
}

constexpr auto table(Tag<UnsubscribeTerminal>) { return std::tuple{req("task_id", &UnsubscribeTerminal::task_id)}; }

// The payload is only moved as text; a malformed one passes this table and surfaces when it is
// decoded.
constexpr auto table(Tag<TerminalInput>) {
  return std::tuple{req("task_id", &TerminalInput::task_id), req("bytes_base64", &TerminalInput::bytes_base64)};
}

constexpr auto table(Tag<TerminalKeyInput>) {
  return std::tuple{req("task_id", &TerminalKeyInput::task_id), req("key", &TerminalKeyInput::key)};
}

// cursor is written as a JSON number using the full unsigned 64-bit range, so a peer that parses
// numbers as doubles loses exactness above 2^53.
constexpr auto table(Tag<TerminalOutput>) {
  return std::tuple{
      req("task_id", &TerminalOutput::task_id),
      req("cursor", &TerminalOutput::cursor),
      req("bytes_base64", &TerminalOutput::bytes_base64),
  };
}

// data is a json::Value and not an optional, so a present null is stored as a value while a
// missing key is refused. Inside an envelope this key is nested under another of the same name:
// {"type":..,"data":{"task_id":..,"data":..}}.
constexpr auto table(Tag<TerminalEvent>) {
  return std::tuple{
      req("task_id", &TerminalEvent::task_id),
      req("cursor", &TerminalEvent::cursor),
      req("event_type", &TerminalEvent::event_type),
      req("data", &TerminalEvent::data),
  };
}

// Index and count are both required in each chunk, so no chunk depends on an earlier one to tell
// how many there are.
constexpr auto table(Tag<TerminalEventChunk>) {
  return std::tuple{
      req("task_id", &TerminalEventChunk::task_id),
      req("cursor", &TerminalEventChunk::cursor),
      req("chunk_index", &TerminalEventChunk::chunk_index),
      req("chunk_count", &TerminalEventChunk::chunk_count),
      req("payload_base64", &TerminalEventChunk::payload_base64),
  };
}

constexpr auto table(Tag<TerminalScrollback>) {
  return std::tuple{
      req("task_id", &TerminalScrollback::task_id),
      req("text", &TerminalScrollback::text),
      req("truncated", &TerminalScrollback::truncated),
  };
}

// Compared with TerminalEventChunk there is no cursor, and truncated is repeated in each chunk
// because the key is required.
constexpr auto table(Tag<TerminalScrollbackChunk>) {
  return std::tuple{
      req("task_id", &TerminalScrollbackChunk::task_id),
      req("chunk_index", &TerminalScrollbackChunk::chunk_index),
      req("chunk_count", &TerminalScrollbackChunk::chunk_count),
      req("payload_base64", &TerminalScrollbackChunk::payload_base64),
      req("truncated", &TerminalScrollbackChunk::truncated),
  };
}

// columns and rows have the same type, so swapping their member pointers would still compile and
// would silently turn the terminal on its side.
constexpr auto table(Tag<ResizeTerminal>) {
  return std::tuple{
      req("task_id", &ResizeTerminal::task_id),
      req("columns", &ResizeTerminal::columns),
      req("rows", &ResizeTerminal::rows),
  };
}

constexpr auto table(Tag<BeginAttachment>) {
  return std::tuple{
      req("task_id", &BeginAttachment::task_id),
      req("name", &BeginAttachment::name),
      req("size_bytes", &BeginAttachment::size_bytes),
      req("sha256", &BeginAttachment::sha256),
  };
}

// chunk_bytes is a 32-bit field while ack_interval is a 16-bit one; the overload for each member's
// type sets the range accepted on reading.
constexpr auto table(Tag<AttachmentUploadReady>) {
  return std::tuple{
      req("upload_id", &AttachmentUploadReady::upload_id),
      req("chunk_bytes", &AttachmentUploadReady::chunk_bytes),
      req("ack_interval", &AttachmentUploadReady::ack_interval),
  };
}

constexpr auto table(Tag<AttachmentChunk>) {
  return std::tuple{
      req("upload_id", &AttachmentChunk::upload_id),
      req("chunk_index", &AttachmentChunk::chunk_index),
      req("payload_base64", &AttachmentChunk::payload_base64),
  };
}

// The next index and the byte total are both sent, so neither has to be computed from the other.
constexpr auto table(Tag<AttachmentProgress>) {
  return std::tuple{
      req("upload_id", &AttachmentProgress::upload_id),
      req("next_chunk_index", &AttachmentProgress::next_chunk_index),
      req("received_bytes", &AttachmentProgress::received_bytes),
  };
}

constexpr auto table(Tag<CommitAttachment>) { return std::tuple{req("upload_id", &CommitAttachment::upload_id)}; }

// kind and mime are independent strings here, and no check ties one to the other.
constexpr auto table(Tag<AttachmentReady>) {
  return std::tuple{
      req("attachment_id", &AttachmentReady::attachment_id),
      req("name", &AttachmentReady::name),
      req("kind", &AttachmentReady::kind),
      req("mime", &AttachmentReady::mime),
      req("size_bytes", &AttachmentReady::size_bytes),
  };
}

// A prompt without attachments must still carry "attachment_ids":[]; leaving the key out makes the
// reader refuse it.
constexpr auto table(Tag<SubmitPrompt>) {
  return std::tuple{
      req("task_id", &SubmitPrompt::task_id),
      req("text", &SubmitPrompt::text),
      req("attachment_ids", &SubmitPrompt::attachment_ids),
  };
}

}  // namespace dz::control::fields
