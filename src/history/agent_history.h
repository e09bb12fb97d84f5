// The phone's list of Codex conversations to continue, and the link between
// a managed task and its Codex thread, built from the thread objects of the
// Codex app-server ("thread/list" data, "thread/read" thread). Also the
// small rules the other history code shares: thread ids and working
// directories.
//
// Pure functions: no I/O, no lock, no clock. Unusable threads are left out;
// nothing here fails loudly except validate_codex_thread_id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/history_records.h"
#include "control/json.h"
#include "history/app_server_error.h"
#include "platform/result.h"

namespace dz::history {

inline constexpr std::size_t kHistoryNameLimit = 160;         // characters
inline constexpr std::size_t kHistoryPreviewLimit = 320;      // characters
inline constexpr std::size_t kHistorySourceLimit = 32;        // characters
inline constexpr std::size_t kHistoryProjectNameLimit = 120;  // characters
inline constexpr std::string_view kDefaultHistoryProjectName = "工作目录";
inline constexpr std::int64_t kTaskThreadMatchWindowSeconds = 90;

/// 1 to 128 bytes, the first an ASCII letter or digit, all of them ASCII
/// letters, digits, '.', '-' or '_'; else InvalidThreadId. No trimming.
Result<void, AppServerError> validate_codex_thread_id(std::string_view id);

/// The trimmed absolute path without its trailing slashes ("/" for the
/// root); none when empty, over 4096 bytes, relative, or holding a NUL,
/// line feed or carriage return.
std::optional<std::string> normalize_thread_cwd(std::string_view text);

/// Compares normalised paths; two unusable paths are the same, an unusable
/// and a usable one are not.
bool same_working_directory(std::string_view a, std::string_view b);

/// The value when it is a JSON integer above 0 that fits 64 signed bits;
/// 0 otherwise (absent included).
std::int64_t history_timestamp(const json::Value* value);

/// One thread as an offer to resume it; none for a thread that is not an
/// object, has an unusable id or cwd, is ephemeral or is a sub-thread.
std::optional<AgentHistoryItem> agent_history_item_from_thread(const json::Value& thread);

/// The usable threads of a "thread/list" result, the first of each id,
/// most recently updated first (a stable order among equal times).
std::vector<AgentHistoryItem> agent_history_from_thread_list(const json::Value& result);

/// The one thread in the task's directory created within 90 seconds of the
/// task (`created_seconds`); none when no thread or several threads match.
std::optional<AgentHistoryItem> match_task_thread(std::vector<AgentHistoryItem> items, std::string_view task_cwd,
                                                  std::int64_t created_seconds);

/// The member `key` of an object value; nullptr when absent or when `value`
/// is not an object.
const json::Value* member(const json::Value& value, std::string_view key);
/// The member when it is a string; nullptr otherwise.
const std::string* string_member(const json::Value& value, std::string_view key);
/// A JSON integer (no fraction or exponent) that fits 64 signed bits.
std::optional<std::int64_t> json_i64(const json::Value* value);

}  // namespace dz::history
