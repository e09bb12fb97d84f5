// A managed Codex task's conversation as numbered records: one thread
// object from "thread/read" with its turns becomes a list of
// ConversationHistoryItem (user messages, agent messages, tool calls,
// events) with fixed Chinese titles and bounded texts; pages are cut from
// that list backwards by sequence, and the state of the latest user turn is
// read from it.
//
// Pure functions: no I/O, no lock, no clock. Unusable turns and items are
// skipped one by one; only an unusable thread gives no history at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/history_records.h"
#include "control/json.h"

namespace dz::history {

inline constexpr std::size_t kConversationTextLimit = 8192;     // bytes
inline constexpr std::size_t kConversationDetailLimit = 16384;  // bytes
inline constexpr std::string_view kConversationSource = "codex-app-server";

struct CodexThreadHistory {
  std::string thread_id;  // trimmed
  std::string cwd;        // normalised
  std::vector<ConversationHistoryItem> items;
};

struct CodexHistoryPage {
  std::string thread_id;
  std::vector<ConversationHistoryItem> items;
  bool has_more = false;
  std::optional<std::uint64_t> next_before;
};

struct ConversationTurnState {
  std::string state;     // "idle", "working", "failed" or "completed"
  std::string revision;  // at most 64 hexadecimal digits
  friend bool operator==(const ConversationTurnState&, const ConversationTurnState&) = default;
};

/// Compact JSON of the value, limited like limit_history_text; the empty
/// text for an absent or null value.
std::string json_history_text(const json::Value* value, std::size_t limit_bytes);

/// Whole seconds from a JSON integer: above 10,000,000,000 it is read as
/// milliseconds. None unless the result is above 0.
std::optional<std::int64_t> history_seconds(const json::Value* value);

/// "codex-" and the first 32 hexadecimal digits of the BLAKE3 hash of the
/// domain text, the thread id, the turn key and the item key (NUL between).
std::string conversation_item_id(std::string_view thread_id, std::string_view turn_key, std::string_view item_key);

/// "live" while the turn runs; else from the item's status: "error" for
/// error, failed or declined, "live" for running or inProgress, otherwise
/// "complete".
std::string conversation_item_status(const json::Value* item_status, bool turn_in_progress);

/// The records of a thread; none when it is not an object, or its id, cwd
/// or "turns" array is unusable.
std::optional<CodexThreadHistory> conversation_from_thread(const json::Value& thread);

/// The last `limit` records below `before` (all when absent), oldest first.
/// Consumes the history: records are moved, never copied.
CodexHistoryPage conversation_history_page(CodexThreadHistory history, std::optional<std::uint64_t> before,
                                           std::size_t limit);

/// The same page as conversation_history_page(conversation_from_thread(
/// thread), before, limit), but only the page's own records are built: the
/// others are counted and skipped. None for an unusable thread.
std::optional<CodexHistoryPage> conversation_page_from_thread(const json::Value& thread,
                                                              std::optional<std::uint64_t> before, std::size_t limit);

/// A "thread/read" result's thread and one page of it.
struct ThreadReadPage {
  std::string cwd;  // normalised
  CodexHistoryPage page;
};

/// The same page as conversation_page_from_thread of the result's "thread",
/// read from the result's JSON text (checked JSON, as an app-server reply
/// keeps it): only the page's records are built; every other item is
/// passed over without building its values. None when the result has no
/// usable thread.
std::optional<ThreadReadPage> conversation_page_from_read_result(std::string_view result_json,
                                                                 std::optional<std::uint64_t> before,
                                                                 std::size_t limit);

/// The state of the latest user turn; none without a user message.
std::optional<ConversationTurnState> conversation_turn_state(const CodexThreadHistory& history);

}  // namespace dz::history
