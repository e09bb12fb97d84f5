/*
 * Reads a JSON list of threads into history items, newest first, and picks out the one thread that
 * belongs to a task. Each element of the list's "data" array is checked and reduced by itself, so
 * an unusable thread is dropped without losing the others. The lookup helpers answer a missing
 * member or a wrong type with null, nullopt or an empty string, which lets the callers chain them
 * without checking types first. The functions share no state.
 */
#include "history/agent_history.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "agent_commands/project_directory.h"
#include "control/unicode_text.h"
#include "history/history_text.h"

namespace dz::history {
namespace {

bool thread_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A path made only of slashes comes back empty; both callers handle that case, as the root
// directory.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string reduced_member(const json::Value& thread, std::string_view key, std::size_t limit) {
  const std::string* s = string_member(thread, key);
  return s ? sanitize_history_text(*s, limit) : std::string();
}

}  // namespace

// The pointer refers into `value` and lives no longer than it does. A member that is present but
// JSON null gives a non-null pointer, so callers can tell it from an absent one.
const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Value::Object* object = value.as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  return m ? m->as_string() : nullptr;
}

std::optional<std::int64_t> json_i64(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const json::Value::Number* n = value->as_number();
  if (n == nullptr) return std::nullopt;
  const std::string& t = n->text;
  // A fraction or an exponent makes a float, even "1.0" or "1e3".
  if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Rejects numbers outside the 64-bit range, such as 9223372036854775808, and text with anything
  // left over after the digits.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

Result<void, AppServerError> validate_codex_thread_id(std::string_view id) {
  // The empty test comes first because front() needs a character. The first byte must be a letter
  // or digit, so "a.b" passes while ".b" and "-b" do not.
  if (id.empty() || id.size() > 128 || !alnum(id.front()) || !std::all_of(id.begin(), id.end(), thread_id_byte)) {
    return fail(app_server_error(AppServerError::Kind::InvalidThreadId));
  }
  return {};
}

std::optional<std::string> normalize_thread_cwd(std::string_view text) {
  std::string_view cwd = trim_unicode_white_space(text);
  if (!is_linux_path(cwd)) return std::nullopt;
  std::string_view bare = without_trailing_slashes(cwd);
  // "/home/a//" becomes "/home/a", while "/" was stripped to nothing and is put back.
  return bare.empty() ? std::string("/") : std::string(bare);
}

// Compares text only and never looks at the file system: a symbolic link and its target count as
// different directories.
bool same_working_directory(std::string_view a, std::string_view b) {
  return normalize_thread_cwd(a) == normalize_thread_cwd(b);
}

// 0 stands for an unknown time: a missing, fractional, negative or oversized number all end there.
std::int64_t history_timestamp(const json::Value* value) {
  std::optional<std::int64_t> v = json_i64(value);
  return v && *v > 0 ? *v : 0;
}

std::optional<AgentHistoryItem> agent_history_item_from_thread(const json::Value& thread) {
  if (thread.as_object() == nullptr) return std::nullopt;
  const std::string* raw_id = string_member(thread, "id");
  if (raw_id == nullptr) return std::nullopt;
  std::string_view id = trim_unicode_white_space(*raw_id);
  if (!validate_codex_thread_id(id)) return std::nullopt;
  const std::string* raw_cwd = string_member(thread, "cwd");
  if (raw_cwd == nullptr) return std::nullopt;
  // The item keeps this trimmed text with its trailing slashes, so its directory should be
  // compared through same_working_directory, not with ==.
  std::string_view cwd = trim_unicode_white_space(*raw_cwd);
  if (!is_linux_path(cwd)) return std::nullopt;
  if (const json::Value* eph = member(thread, "ephemeral"); eph && eph->as_bool() && *eph->as_bool()) {
    return std::nullopt;
  }
  // A sub-thread (a reviewer or a spawned agent) cannot be resumed on its own.
  if (const json::Value* parent = member(thread, "parentThreadId")) {
    const std::string* s = parent->as_string();
    // Null and the empty string both mean no parent; any other value, even a number, drops the
    // thread.
    if (!parent->is_null() && !(s && s->empty())) return std::nullopt;
  }

  std::string_view last = without_trailing_slashes(cwd);
  // The last path component names the project: "/home/a/proj/" gives "proj". For the root nothing
  // is left, and the next line uses the whole path instead.
  last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
  std::string project = sanitize_history_text(last.empty() ? cwd : last, kHistoryProjectNameLimit);
  if (project.empty()) project = kDefaultHistoryProjectName;

  // The first of the three that is present counts, even when its value is
  // unusable: an "updatedAt" of null gives 0 rather than falling back.
  std::int64_t updated = 0;
  for (std::string_view key : {"updatedAt", "recencyAt", "createdAt"}) {
    if (const json::Value* v = member(thread, key)) {
      updated = history_timestamp(v);
      break;
    }
  }
  return AgentHistoryItem{
      .id = std::string(id),
      .cwd = std::string(cwd),
      .project_name = std::move(project),
      .name = reduced_member(thread, "name", kHistoryNameLimit),
      .preview = reduced_member(thread, "preview", kHistoryPreviewLimit),
      .source = reduced_member(thread, "source", kHistorySourceLimit),
      .updated_at = updated,
      .created_at = history_timestamp(member(thread, "createdAt")),
  };
}

std::vector<AgentHistoryItem> agent_history_from_thread_list(const json::Value& result) {
  std::vector<AgentHistoryItem> items;
  const json::Value* data = member(result, "data");
  const json::Value::Array* threads = data ? data->as_array() : nullptr;
  if (threads == nullptr) return items;
  std::set<std::string> seen;
  for (const json::Value& thread : *threads) {
    std::optional<AgentHistoryItem> item = agent_history_item_from_thread(thread);
    // The first usable thread with a given id wins, in the order of the input; a rejected one does
    // not reserve its id.
    if (item && seen.insert(item->id).second) items.push_back(std::move(*item));
  }
  // Threads with equal times keep their input order, and those with an unknown time (0) come last.
  std::stable_sort(items.begin(), items.end(),
                   [](const AgentHistoryItem& a, const AgentHistoryItem& b) { return a.updated_at > b.updated_at; });
  return items;
}

std::optional<AgentHistoryItem> match_task_thread(std::vector<AgentHistoryItem> items, std::string_view task_cwd,
                                                  std::int64_t created_seconds) {
  if (created_seconds < 1) return std::nullopt;
  const std::int64_t low = created_seconds - kTaskThreadMatchWindowSeconds;
  // The sum is clamped because it could overflow for a huge start time. The difference above needs
  // no such care, since created_seconds is at least 1 here.
  const std::int64_t high = created_seconds > std::numeric_limits<std::int64_t>::max() - kTaskThreadMatchWindowSeconds
                                ? std::numeric_limits<std::int64_t>::max()
                                : created_seconds + kTaskThreadMatchWindowSeconds;
  std::optional<AgentHistoryItem> found;
  for (AgentHistoryItem& item : items) {
    // Both ends of the window are included. The test for an unknown time is needed on its own: for
    // a small created_seconds, `low` is zero or negative, and a created_at of 0 would otherwise
    // fall inside the window.
    if (!same_working_directory(item.cwd, task_cwd) || item.created_at <= 0 || item.created_at < low ||
        item.created_at > high) {
      continue;
    }
    // Two threads in the window are ambiguous: better none than the wrong one.
    if (found) return std::nullopt;
    // Moving out of the item is fine because `items` is this function's own copy and the loop does
    // not return to it.
    found = std::move(item);
  }
  return found;
}

}  // namespace dz::history
