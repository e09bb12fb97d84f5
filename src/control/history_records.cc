/*
 * Maps five plain records to and from JSON by means of one field table per record. Each table
 * pairs a JSON key with a struct member, and the same table drives both the writer and the reader,
 * so the two directions cannot drift apart. The readers share one set of options that refuses
 * unknown keys and accepts the array form. The process record is the exception: its array may be
 * shorter than its table, and its reader rewords the resulting error.
 */
#include "control/history_records.h"

#include <string>
#include <tuple>

#include "control/record_fields.h"

namespace dz {

namespace {

using control::fields::null_when_absent;
using control::fields::omit_when_absent;
using control::fields::read_record_of;
using control::fields::req;
using control::fields::write_fields;

// The array form has no keys and is matched by position, so the order of the rows is part of the
// format. Insert a row in the middle and older arrays are read into the wrong members.
constexpr auto kAgentHistoryItem = std::tuple{
    req("id", &AgentHistoryItem::id),
    req("cwd", &AgentHistoryItem::cwd),
    req("projectName", &AgentHistoryItem::project_name),
    req("name", &AgentHistoryItem::name),
    req("preview", &AgentHistoryItem::preview),
    req("source", &AgentHistoryItem::source),
    req("updatedAt", &AgentHistoryItem::updated_at),
    req("createdAt", &AgentHistoryItem::created_at),
};

// `meta` holds an arbitrary JSON value, yet its key is required like the other ten: leaving it out
// is an error, while an explicit null is accepted as a value.
constexpr auto kConversationHistoryItem = std::tuple{
    req("id", &ConversationHistoryItem::id),
    req("sequence", &ConversationHistoryItem::sequence),
    req("role", &ConversationHistoryItem::role),
    req("kind", &ConversationHistoryItem::kind),
    req("text", &ConversationHistoryItem::text),
    req("title", &ConversationHistoryItem::title),
    req("detail", &ConversationHistoryItem::detail),
    req("status", &ConversationHistoryItem::status),
    req("at", &ConversationHistoryItem::at),
    req("source", &ConversationHistoryItem::source),
    req("meta", &ConversationHistoryItem::meta),
};

// The fields fall into three groups: six required ones, `pid`, and five that leave no key behind
// when absent. The optional ones must stay at the end, because an array can be cut short only from
// its end. Moving `pid` or adding a field before it also changes kProcessItemMinElements.
constexpr auto kManagedProcessSnapshotItem = std::tuple{
    req("id", &ManagedProcessSnapshotItem::id),
    req("session", &ManagedProcessSnapshotItem::session),
    req("provider", &ManagedProcessSnapshotItem::provider),
    req("projectName", &ManagedProcessSnapshotItem::project_name),
    req("workingDirectory", &ManagedProcessSnapshotItem::working_directory),
    req("status", &ManagedProcessSnapshotItem::status),
    null_when_absent("pid", &ManagedProcessSnapshotItem::pid),
    omit_when_absent("parentPid", &ManagedProcessSnapshotItem::parent_pid),
    omit_when_absent("command", &ManagedProcessSnapshotItem::command),
    omit_when_absent("args", &ManagedProcessSnapshotItem::args),
    omit_when_absent("stat", &ManagedProcessSnapshotItem::stat),
    omit_when_absent("elapsedSeconds", &ManagedProcessSnapshotItem::elapsed_seconds),
};
// `pid` is always written (null when absent), so the array form must reach
// it; the five keys after it may be left off the end.
constexpr std::size_t kProcessItemMinElements = 7;

// All six fields are required, so an array of five is refused as too short.
constexpr auto kConversationHistoryCapability = std::tuple{
    req("supported", &ConversationHistoryCapability::supported),
    req("structured", &ConversationHistoryCapability::structured),
    req("preferredSource", &ConversationHistoryCapability::preferred_source),
    req("fallbackSource", &ConversationHistoryCapability::fallback_source),
    req("paginated", &ConversationHistoryCapability::paginated),
    req("maxPageItems", &ConversationHistoryCapability::max_page_items),
};

constexpr auto kProcessSnapshotCapability = std::tuple{
    req("supported", &ProcessSnapshotCapability::supported),
    req("readOnly", &ProcessSnapshotCapability::read_only),
    req("scope", &ProcessSnapshotCapability::scope),
    req("limited", &ProcessSnapshotCapability::limited),
    req("maxItems", &ProcessSnapshotCapability::max_items),
};

// The options common to the five readers. `name` appears in the type error, for example "expected
// struct AgentHistoryItem". Without `min_array_len`, read_record demands as many elements as the
// table has rows.
json::RecordOptions refusing(std::string_view name, std::optional<std::size_t> min_array_len = std::nullopt) {
  json::RecordOptions o;
  o.unknown = json::UnknownKeys::Refuse;
  o.allow_array = true;
  o.min_array_len = min_array_len;
  o.name = name;
  return o;
}

}  // namespace

void write_agent_history_item_json(const AgentHistoryItem& item, json::Writer& w) {
  write_fields(w, item, kAgentHistoryItem);
}
void write_conversation_history_item_json(const ConversationHistoryItem& item, json::Writer& w) {
  write_fields(w, item, kConversationHistoryItem);
}
void write_managed_process_snapshot_item_json(const ManagedProcessSnapshotItem& item, json::Writer& w) {
  write_fields(w, item, kManagedProcessSnapshotItem);
}
void write_conversation_history_capability_json(const ConversationHistoryCapability& cap, json::Writer& w) {
  write_fields(w, cap, kConversationHistoryCapability);
}
void write_process_snapshot_capability_json(const ProcessSnapshotCapability& cap, json::Writer& w) {
  write_fields(w, cap, kProcessSnapshotCapability);
}

json::ReadResult<AgentHistoryItem> read_agent_history_item_json(json::Reader& r) {
  return read_record_of<AgentHistoryItem>(r, kAgentHistoryItem, refusing("AgentHistoryItem"));
}
json::ReadResult<ConversationHistoryItem> read_conversation_history_item_json(json::Reader& r) {
  return read_record_of<ConversationHistoryItem>(r, kConversationHistoryItem, refusing("ConversationHistoryItem"));
}
// Reads with a minimum of 7 elements and adjusts only the message of a failure; which inputs are
// accepted is decided in read_record.
json::ReadResult<ManagedProcessSnapshotItem> read_managed_process_snapshot_item_json(json::Reader& r) {
  auto item = read_record_of<ManagedProcessSnapshotItem>(r, kManagedProcessSnapshotItem,
                                                         refusing("ManagedProcessSnapshotItem", kProcessItemMinElements));
  if (item) return item;
  // A short array is reported against the record's full 12 elements, as
  // for the other records, even though 7 of them suffice.
  json::ReadError e = std::move(item).error();
  // Must match the wording that read_record uses for a short array. If that text changes, the
  // search below finds nothing and the message goes out with the 7 still in it.
  const std::string shortfall = "expected " + std::to_string(kProcessItemMinElements) + " elements";
  // The prefix test leaves other errors alone, even one that quotes input containing the searched
  // words. With five elements, "invalid length 5, expected 7 elements in sequence" becomes
  // "invalid length 5, expected 12 elements in sequence". An array that is too long already names
  // 12 and has no match.
  if (e.what.starts_with("invalid length ")) {
    if (auto at = e.what.find(shortfall); at != std::string::npos) {
      e.what.replace(at, shortfall.size(),
                     "expected " + std::to_string(std::tuple_size_v<decltype(kManagedProcessSnapshotItem)>) +
                         " elements");
    }
  }
  // Line and column are those of the original error, since only `what` was edited.
  return fail(std::move(e));
}
json::ReadResult<ConversationHistoryCapability> read_conversation_history_capability_json(json::Reader& r) {
  return read_record_of<ConversationHistoryCapability>(r, kConversationHistoryCapability,
                                                       refusing("ConversationHistoryCapability"));
}
json::ReadResult<ProcessSnapshotCapability> read_process_snapshot_capability_json(json::Reader& r) {
  return read_record_of<ProcessSnapshotCapability>(r, kProcessSnapshotCapability,
                                                   refusing("ProcessSnapshotCapability"));
}

}  // namespace dz
