/*
 * Turns a Codex thread in JSON into numbered, length-limited history records and serves them in
 * pages, newest page first. thread_head checks the thread's identity, then walk_records goes
 * through turns and items by way of a small view, so one walk serves both a thread built whole and
 * a skeleton scanned from text. A page takes two walks: the first counts the records, the second
 * builds those inside the window. Sequences are positions in that count, so yields_record and
 * record_for_item must agree on which items become records. conversation_turn_state then derives a
 * state and a revision from the finished records.
 */
#include "history/conversation_history.h"

#include <algorithm>
#include <array>
#include <set>

#include "control/unicode_text.h"
#include "history/agent_history.h"
#include "history/history_text.h"
#include "platform/blake3.h"
#include "platform/rfc3339.h"

namespace dz::history {
namespace {

// The 34 bytes of the domain text include its NUL.
constexpr std::string_view kItemIdDomain{"tavrin-codex-conversation-item-v1\0", 34};
constexpr std::size_t kToolTitleLimit = 320;
constexpr std::size_t kMcpNameLimit = 100;
constexpr std::size_t kStatusLimit = 40;
constexpr std::size_t kCommandCwdLimit = 4096;
// A timestamp above this is read as milliseconds, one up to and including it as seconds. Read as
// seconds, the limit itself lies in the year 2286.
constexpr std::int64_t kMillisecondsAbove = 10'000'000'000;
// The first second of year 10000, which no longer fits the four-digit year of RFC 3339. Times from
// here on are written as kEpochText.
constexpr std::int64_t kYear10000 = 253'402'300'800;
constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";

std::string limited_member(const json::Value& item, std::string_view key, std::size_t limit) {
  const std::string* s = string_member(item, key);
  return s ? limit_history_text(*s, limit) : std::string();
}

std::string single_line_member(const json::Value& item, std::string_view key, std::size_t limit) {
  const std::string* s = string_member(item, key);
  return s ? single_line_history_text(*s, limit) : std::string();
}

// The strings under `key` of the objects of the array `array_key`, joined.
std::string join_object_strings(const json::Value& item, std::string_view array_key, std::string_view key,
                                std::string_view separator) {
  // A separate flag marks the first string, because testing out for emptiness would lose a
  // separator after a leading empty string: "" and "a" joined by a newline give a newline and then
  // "a". Skipped elements add no separator.
  std::string out;
  const json::Value* array = member(item, array_key);
  if (array == nullptr || array->as_array() == nullptr) return out;
  bool first = true;
  for (const json::Value& element : *array->as_array()) {
    if (element.as_object() == nullptr) continue;
    const std::string* s = string_member(element, key);
    if (s == nullptr) continue;
    if (!first) out += separator;
    out += *s;
    first = false;
  }
  return out;
}

json::Value object_of(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value::object(json::Value::Object(members));
}

// The item types that become records (a user message only with content).
const std::set<std::string, std::less<>> kRecordTypes = {
    "userMessage",      "agentMessage",      "plan",
    "reasoning",        "webSearch",         "imageView",
    "imageGeneration",  "fileChange",        "commandExecution",
    "mcpToolCall",      "dynamicToolCall",   "enteredReviewMode",
    "exitedReviewMode", "contextCompaction",
};

// What the records of one turn share. key and at stay empty until walk_records describes the turn,
// which it does before it builds the turn's first record.
struct Turn {
  std::string key;
  std::string status;
  bool in_progress = false;
  std::string at;
};

// What one item becomes; the caller fills id, sequence, at and source.
std::optional<ConversationHistoryItem> record_for_item(const json::Value& item, const std::string& type,
                                                       const Turn& turn) {
  ConversationHistoryItem r;
  // Branches that have nothing to add leave meta as an empty object, not as null.
  r.meta = json::Value::object({});
  // For types whose own status is not consulted: the record is live as long as its turn runs and
  // complete afterwards.
  const std::string turn_rule = turn.in_progress ? "live" : "complete";
  auto item_status = [&] { return conversation_item_status(member(item, "status"), turn.in_progress); };
  auto tool = [&](std::string title, std::string text, std::string detail, std::string status) {
    r.role = "assistant";
    r.kind = "tool";
    r.title = std::move(title);
    r.text = std::move(text);
    r.detail = std::move(detail);
    r.status = std::move(status);
  };
  auto event = [&](std::string title, std::string text) {
    r.role = "system";
    r.kind = "event";
    r.title = std::move(title);
    r.text = std::move(text);
    r.status = "complete";
  };

  // Joins the parts one per line, so the text "hi" followed by an image gives "hi", a newline and
  // the image placeholder. Which parts count must match yields_record: a non-empty text or an
  // image, nothing else.
  if (type == "userMessage") {
    std::string joined;
    bool first = true;
    const json::Value* content = member(item, "content");
    if (content && content->as_array()) {
      for (const json::Value& part : *content->as_array()) {
        const std::string* part_type = string_member(part, "type");
        if (part_type == nullptr) continue;
        std::string piece;
        if (*part_type == "text") {
          const std::string* text = string_member(part, "text");
          if (text == nullptr || text->empty()) continue;
          piece = *text;
        } else if (*part_type == "image" || *part_type == "localImage") {
          piece = "[图片]";
        } else {
          continue;
        }
        if (!first) joined += '\n';
        joined += piece;
        first = false;
      }
    }
    // Each accepted piece is non-empty, so an empty result means that no part was accepted.
    if (joined.empty()) return std::nullopt;
    r.role = "user";
    r.kind = "message";
    r.text = limit_history_text(joined, kConversationTextLimit);
    r.status = "sent";
    // conversation_turn_state reads this member back to learn how the turn of the last user
    // message stands.
    r.meta = object_of({{"turnStatus", json::Value::string(turn.status)}});
  } else if (type == "agentMessage") {
    const std::string phase = single_line_member(item, "phase", kStatusLimit);
    r.role = "assistant";
    r.kind = "message";
    r.title = phase == "commentary" ? "Codex · 进度" : "";
    r.text = limited_member(item, "text", kConversationTextLimit);
    r.status = turn_rule;
    if (!phase.empty()) r.meta = object_of({{"phase", json::Value::string(phase)}});
  } else if (type == "plan") {
    tool("执行计划", limited_member(item, "text", kConversationTextLimit), "", turn_rule);
  } else if (type == "reasoning") {
    // The reasoning itself stays hidden; the phone only learns that it
    // happened.
    tool("分析过程", "Codex 已完成本阶段分析。", "", turn_rule);
  } else if (type == "webSearch") {
    tool("网页搜索", limited_member(item, "query", kConversationTextLimit), "", turn_rule);
  } else if (type == "imageView") {
    // The status is fixed: this record reads complete even while its turn is in progress.
    tool("查看图片", limited_member(item, "path", kConversationTextLimit), "", "complete");
  } else if (type == "imageGeneration") {
    // Chosen by presence, not by content: a savedPath that is there but is not a string gives an
    // empty text and does not fall back to "result".
    const std::string_view key = member(item, "savedPath") ? "savedPath" : "result";
    tool("生成图片", limited_member(item, key, kConversationTextLimit), "", item_status());
  } else if (type == "fileChange") {
    // Paths go one per line into the text, and diffs go into the detail with an empty line between
    // them. The limits apply to the joined strings, so many small changes share one allowance.
    tool("修改文件", limit_history_text(join_object_strings(item, "changes", "path", "\n"), kConversationTextLimit),
         limit_history_text(join_object_strings(item, "changes", "diff", "\n\n"), kConversationDetailLimit),
         item_status());
  } else if (type == "commandExecution") {
    tool("运行命令", limited_member(item, "command", kConversationTextLimit),
         limited_member(item, "aggregatedOutput", kConversationDetailLimit), item_status());
    json::Value::Object meta;
    if (std::string cwd = limited_member(item, "cwd", kCommandCwdLimit); !cwd.empty()) {
      meta.emplace("cwd", json::Value::string(std::move(cwd)));
    }
    // A member that json_i64 does not accept is left out, so an unknown exit code is not mistaken
    // for 0.
    for (std::string_view key : {"exitCode", "durationMs"}) {
      if (std::optional<std::int64_t> n = json_i64(member(item, key))) {
        meta.emplace(std::string(key), json::Value::number(std::to_string(*n)));
      }
    }
    r.meta = json::Value::object(std::move(meta));
  } else if (type == "mcpToolCall") {
    // The fallback names stand in only when the member is not a string. An empty string is kept as
    // it is.
    std::string server = string_member(item, "server") ? single_line_member(item, "server", kMcpNameLimit) : "MCP";
    std::string name = string_member(item, "tool") ? single_line_member(item, "tool", kMcpNameLimit) : "工具";
    // "error" wins whenever it is there, even as null (then no detail).
    const json::Value* detail = member(item, "error") ? member(item, "error") : member(item, "result");
    tool(single_line_history_text(server + " · " + name, kToolTitleLimit),
         json_history_text(member(item, "arguments"), kConversationTextLimit),
         json_history_text(detail, kConversationDetailLimit), item_status());
  } else if (type == "dynamicToolCall") {
    std::string title =
        string_member(item, "tool") ? single_line_member(item, "tool", kToolTitleLimit) : std::string("工具调用");
    tool(std::move(title), json_history_text(member(item, "arguments"), kConversationTextLimit),
         limit_history_text(join_object_strings(item, "contentItems", "text", "\n"), kConversationDetailLimit),
         item_status());
  } else if (type == "enteredReviewMode") {
    event("进入审查模式", limited_member(item, "review", kConversationTextLimit));
  } else if (type == "exitedReviewMode") {
    event("退出审查模式", limited_member(item, "review", kConversationTextLimit));
  } else if (type == "contextCompaction") {
    event("上下文已整理", "Codex 已压缩较早上下文，完整对话记录仍保留在历史中。");
  } else {
    // Has to stay in step with kRecordTypes: a type listed there but not handled above would be
    // counted by walk_records and yet produce no record.
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Writes the value as JSON text and then limits its length, so a long value may end in the middle
// of its syntax. The result is for display, not for parsing. An absent value and a JSON null both
// give an empty string.
std::string json_history_text(const json::Value* value, std::size_t limit_bytes) {
  if (value == nullptr || value->is_null()) return {};
  std::string compact;
  json::Writer w(compact);
  w.value(*value);
  return limit_history_text(compact, limit_bytes);
}

// Brings seconds and milliseconds to seconds: 1,700,000,000,000 exceeds kMillisecondsAbove and
// becomes 1,700,000,000, while 1,700,000,000 passes unchanged. Zero and negative values count as
// no time, which lets the caller fall back to another member.
std::optional<std::int64_t> history_seconds(const json::Value* value) {
  std::optional<std::int64_t> n = json_i64(value);
  if (!n) return std::nullopt;
  std::int64_t seconds = *n > kMillisecondsAbove ? *n / 1000 : *n;
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

namespace {

// With a hasher the caller reuses: a fresh one per record would wipe its
// state on every release, which costs more than the hashing.
std::string item_id_with(Blake3Hasher& h, std::string_view thread_id, std::string_view turn_key,
                         std::string_view item_key) {
  // The hasher still holds the previous record's input; without the reset an id would depend on
  // the records built before it.
  h.reset();
  // The NUL between the parts keeps their borders in the hash: turn "a" with item "bc" and turn
  // "ab" with item "c" get different ids. Changing the domain text, the order or the separators
  // changes the id of every record.
  h.update(kItemIdDomain).update(thread_id).update(std::string_view("\0", 1));
  h.update(turn_key).update(std::string_view("\0", 1)).update(item_key);
  const Blake3Digest digest = h.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "codex-";
  // Half of the digest is used: 16 bytes give 32 lower-case hex digits, so an id is 38 characters
  // long with its prefix.
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string conversation_item_id(std::string_view thread_id, std::string_view turn_key, std::string_view item_key) {
  Blake3Hasher h;
  return item_id_with(h, thread_id, turn_key, item_key);
}

std::string conversation_item_status(const json::Value* item_status, bool turn_in_progress) {
  // The turn outranks the item: an item marked "failed" reads live until its turn is no longer in
  // progress. After that, a missing or unknown status reads complete.
  if (turn_in_progress) return "live";
  const std::string* s = item_status ? item_status->as_string() : nullptr;
  if (s == nullptr) return "complete";
  if (*s == "error" || *s == "failed" || *s == "declined") return "error";
  if (*s == "running" || *s == "inProgress") return "live";
  return "complete";
}

namespace {

// The checked identity of a thread, and its turns.
struct ThreadHead {
  std::string thread_id;
  std::string cwd;
  // Points into the thread value given to thread_head, which must therefore outlive this head.
  const json::Value::Array* turns = nullptr;
  std::optional<std::int64_t> created;
};

// Refuses a thread without a string id, a string cwd and an array of turns, or whose trimmed id or
// cwd fails its check. createdAt is optional: it merely serves as the last real time a turn can
// fall back to.
std::optional<ThreadHead> thread_head(const json::Value& thread) {
  const std::string* raw_id = string_member(thread, "id");
  const std::string* raw_cwd = string_member(thread, "cwd");
  const json::Value* turns = member(thread, "turns");
  if (raw_id == nullptr || raw_cwd == nullptr || turns == nullptr || turns->as_array() == nullptr) {
    return std::nullopt;
  }
  ThreadHead head;
  head.thread_id = std::string(trim_unicode_white_space(*raw_id));
  if (!validate_codex_thread_id(head.thread_id)) return std::nullopt;
  std::optional<std::string> cwd = normalize_thread_cwd(*raw_cwd);
  if (!cwd) return std::nullopt;
  head.cwd = std::move(*cwd);
  head.turns = turns->as_array();
  head.created = history_seconds(member(thread, "createdAt"));
  return head;
}

// Whether an item yields a record, decided without building it.
bool yields_record(const json::Value& item, const std::string& type) {
  // Must answer true exactly where record_for_item returns a record, because the counting walk
  // relies on this answer alone. A user message whose one part is an empty text gives false; one
  // with an image gives true even without text.
  if (type != "userMessage") return kRecordTypes.contains(type);
  const json::Value* content = member(item, "content");
  if (content == nullptr || content->as_array() == nullptr) return false;
  for (const json::Value& part : *content->as_array()) {
    const std::string* part_type = string_member(part, "type");
    if (part_type == nullptr) continue;
    if (*part_type == "image" || *part_type == "localImage") return true;
    const std::string* text = *part_type == "text" ? string_member(part, "text") : nullptr;
    if (text != nullptr && !text->empty()) return true;
  }
  return false;
}

// Walks the records of a thread in order, numbering them from 0. Only the
// records for which `wanted(k)` holds are built and handed to `emit`; the
// others are just counted, so a page of a long thread costs little more
// than its own records. Returns the number of records.
// `turns` is what the walk reads of the thread's turns (TurnsOfValue for a
// thread built whole, the skeleton's view for one read from text): for
// turn i its members other than items (`meta`), its number of items (none
// when "items" is no array), and for item j its type, whether it yields a
// record, and the item whole (`full`, asked only for records built).
template <class Turns, class Wanted, class Emit>
std::uint64_t walk_records(const ThreadHead& head, const Turns& turns, Wanted&& wanted, Emit&& emit) {
  Blake3Hasher hasher;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const std::optional<std::size_t> item_count = turns.item_count(i);
    // A turn without an items array is passed over whole, so it adds no failure record either.
    if (!item_count) continue;
    const json::Value& t = turns.meta(i);
    Turn turn;
    turn.status = single_line_member(t, "status", kStatusLimit);
    turn.in_progress = turn.status == "inProgress";
    // The key and time only when a record of the turn is built.
    bool described = false;
    // Runs at most once per turn, and not at all in a walk that just counts. It must come before
    // add, which reads the key and the time it sets.
    auto describe = [&] {
      if (described) return;
      described = true;
      const std::string* turn_id = string_member(t, "id");
      // A turn without a string id takes the key "turn". An id that history_key_text reduces to
      // nothing takes the turn's position instead, such as "turn-3" for the fourth turn.
      turn.key = history_key_text(turn_id ? std::string_view(*turn_id) : std::string_view("turn"));
      if (turn.key.empty()) turn.key = "turn-" + std::to_string(i);
      const std::optional<std::int64_t> completed = history_seconds(member(t, "completedAt"));
      const std::optional<std::int64_t> started = history_seconds(member(t, "startedAt"));
      // A turn that is over prefers its completion time. A running turn ignores completedAt and
      // takes startedAt. When the preferred times are missing, the thread's creation time serves,
      // and without that the epoch text.
      const std::optional<std::int64_t> chosen = completed && !turn.in_progress ? completed
                                                 : started                      ? started
                                                                                : head.created;
      turn.at = chosen && *chosen < kYear10000 ? format_rfc3339_utc(*chosen * 1000) : std::string(kEpochText);
    };

    // Reads count before the caller increments it, so the record at position 0 gets sequence 1.
    // Incrementing first would shift the numbers away from what page_window assumes.
    auto add = [&](ConversationHistoryItem r, const std::string& item_key) {
      r.id = item_id_with(hasher, head.thread_id, turn.key, item_key);
      r.sequence = count + 1;
      r.at = turn.at;
      r.source = kConversationSource;
      emit(std::move(r));
    };
    for (std::size_t j = 0; j < *item_count; ++j) {
      // Skipped items take no sequence number, though they still take a position j.
      if (!turns.yields(i, j)) continue;
      if (wanted(count)) {
        describe();
        // Held in a local because item_id points into it, and because the skeleton's view parses
        // the item afresh at each call.
        const json::Value whole = turns.full(i, j);
        const std::string* item_id = string_member(whole, "id");
        std::string item_key = history_key_text(item_id ? std::string_view(*item_id) : std::string_view());
        // The position counts all items of the turn, those without a record included, so this key
        // does not depend on which types become records.
        if (item_key.empty()) item_key = "item-" + std::to_string(j);
        // The type can be dereferenced, because both views answer true from yields only for an
        // item whose type is a string.
        if (std::optional<ConversationHistoryItem> r = record_for_item(whole, *turns.type(i, j), turn)) {
          add(std::move(*r), item_key);
        }
      }
      // Counts the record whether or not it was wanted or built, so both walks of a page number
      // the thread alike.
      ++count;
    }
    // A failed turn gets one more record after its items, and it takes a number like the others:
    // three item records and a failure use up four sequences. An error that is present but null
    // still gives the record, with an empty text.
    if (turn.status == "failed" && member(t, "error") != nullptr) {
      if (wanted(count)) {
        describe();
        ConversationHistoryItem r;
        r.role = "system";
        r.kind = "event";
        r.title = "本轮执行失败";
        r.text = json_history_text(member(t, "error"), kConversationTextLimit);
        r.status = "error";
        r.meta = json::Value::object({});
        add(std::move(r), "turn-error");
      }
      ++count;
    }
  }
  return count;
}

// The turns of a thread built whole.
struct TurnsOfValue {
  // A reference into the thread value, which must outlive the view.
  const json::Value::Array& turns;

  std::size_t size() const { return turns.size(); }
  const json::Value& meta(std::size_t i) const { return turns[i]; }
  // Null when "items" is missing or no array. type, yields and full dereference the result
  // unchecked, so they may be called only for a turn whose item_count holds a value, and with j
  // below it.
  const json::Value::Array* items(std::size_t i) const {
    const json::Value* items = member(turns[i], "items");
    return items ? items->as_array() : nullptr;
  }
  std::optional<std::size_t> item_count(std::size_t i) const {
    const json::Value::Array* list = items(i);
    return list ? std::optional<std::size_t>(list->size()) : std::nullopt;
  }
  const std::string* type(std::size_t i, std::size_t j) const { return string_member((*items(i))[j], "type"); }
  bool yields(std::size_t i, std::size_t j) const {
    const std::string* t = type(i, j);
    return t != nullptr && yields_record((*items(i))[j], *t);
  }
  json::Value full(std::size_t i, std::size_t j) const { return (*items(i))[j]; }
};

// How many of `total` records a page keeps, and from which position.
struct PageWindow {
  // Positions count from 0 and end is exclusive, so the page holds end - begin records.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // the records below `before`
  bool has_more = false;
};

// Takes the last `limit` records below `before`. With 10 records, before 8 and limit 3, end is 7
// and begin is 4, which keeps sequences 5, 6 and 7, with more to come. A before of 0 is handled
// apart, since subtracting 1 from it would wrap around, and gives an empty page.
PageWindow page_window(std::uint64_t total, std::optional<std::uint64_t> before, std::size_t limit) {
  PageWindow w;
  // Record k has sequence k + 1, so those below `before` are a prefix.
  w.end = before ? std::min<std::uint64_t>(total, *before > 0 ? *before - 1 : 0) : total;
  w.has_more = w.end > limit;
  w.begin = w.has_more ? w.end - limit : 0;
  return w;
}

}  // namespace

std::optional<CodexThreadHistory> conversation_from_thread(const json::Value& thread) {
  std::optional<ThreadHead> head = thread_head(thread);
  if (!head) return std::nullopt;
  // Copies the id and leaves the head intact, because the walk below still hashes head->thread_id
  // into the record ids.
  CodexThreadHistory history{.thread_id = head->thread_id, .cwd = head->cwd, .items = {}};
  walk_records(
      *head, TurnsOfValue{*head->turns}, [](std::uint64_t) { return true; },
      [&](ConversationHistoryItem r) { history.items.push_back(std::move(r)); });
  return history;
}

namespace {

// The page of a checked thread; `turns` as for walk_records.
template <class Turns>
CodexHistoryPage windowed_page(ThreadHead& head, const Turns& turns, std::optional<std::uint64_t> before,
                               std::size_t limit) {
  // Just counts: with nothing wanted, no item is built, no turn is described and no id is hashed.
  const std::uint64_t total = walk_records(
      head, turns, [](std::uint64_t) { return false; }, [](ConversationHistoryItem) {});
  const PageWindow w = page_window(total, before, limit);
  CodexHistoryPage page;
  page.has_more = w.has_more;
  // The window is at most `limit` records wide, however long the thread is.
  page.items.reserve(static_cast<std::size_t>(w.end - w.begin));
  walk_records(
      head, turns, [&](std::uint64_t k) { return k >= w.begin && k < w.end; },
      [&](ConversationHistoryItem r) { page.items.push_back(std::move(r)); });
  // The oldest sequence on this page. Passed back as `before`, it yields the records directly
  // ahead of it, without overlap or gap. With a limit of 0 the page can be empty while has_more is
  // true, hence the second test.
  if (page.has_more && !page.items.empty()) page.next_before = page.items.front().sequence;
  page.thread_id = std::move(head.thread_id);  // only now: the walk hashes it into every id
  return page;
}

// ---- Reading a thread from its text ----------------------------------------------

// A thread read from text with only what the walk decides on built: the
// thread's id, cwd and createdAt, each turn's id, status, times and error,
// and each item's type and whether it yields a record (a user message's
// content is read for that). Every item's own text is kept, so the records
// of a page are read whole from it; the rest (outputs, diffs, tool
// results) is passed over unbuilt.
struct SkeletonItem {
  std::optional<std::string> type;  // when a string
  bool yields = false;
  // A view into the reader's input, so the input text must outlive the skeleton.
  std::string_view text;
};
struct SkeletonTurn {
  json::Value meta;  // the turn's members other than "items"
  // Tells an empty items array from none: with an empty one a failed turn can still give its
  // failure record, without one the turn is passed over.
  bool has_items = false;
  std::vector<SkeletonItem> items;
};
struct ThreadSkeleton {
  json::Value thread;  // id, cwd, createdAt; "turns" an empty array when it was one
  std::vector<SkeletonTurn> turns;

  // The view walk_records reads.
  std::size_t size() const { return turns.size(); }
  const json::Value& meta(std::size_t i) const { return turns[i].meta; }
  std::optional<std::size_t> item_count(std::size_t i) const {
    return turns[i].has_items ? std::optional<std::size_t>(turns[i].items.size()) : std::nullopt;
  }
  const std::string* type(std::size_t i, std::size_t j) const {
    const std::optional<std::string>& t = turns[i].items[j].type;
    return t ? &*t : nullptr;
  }
  bool yields(std::size_t i, std::size_t j) const { return turns[i].items[j].yields; }
  json::Value full(std::size_t i, std::size_t j) const {
    // Parses the item from its kept text, a cost that falls only on the records of the page.
    json::Reader r(turns[i].items[j].text);
    auto item = r.read_value();
    // The reply line's syntax was checked; a value that fails its UTF-8
    // check gives an item without a record.
    return item ? std::move(*item) : json::Value();
  }
};

// Enters the next value when it is of `kind` (an object or an array);
// passes over anything else and answers false.
json::ReadResult<bool> enter(json::Reader& r, json::Kind kind) {
  // On false the value is already consumed and the caller goes on with the next key or element. On
  // true the reader is inside the container, and the caller must read it through to its end before
  // anything else.
  auto next = r.peek();
  if (!next) return std::move(next).failure();
  if (*next != kind) {
    auto skipped = r.skip_value();
    if (!skipped) return std::move(skipped).failure();
    return false;
  }
  auto entered = kind == json::Kind::Object ? r.begin_object() : r.begin_array();
  if (!entered) return std::move(entered).failure();
  return true;
}

// The exact bytes of the next value, passed over.
json::ReadResult<std::string_view> pass_over(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  // Taken after the peek, so that the slice starts at the value itself. item_skeleton depends on
  // this when it looks at the first byte for a quote.
  const std::size_t start = r.offset();
  auto skipped = r.skip_value();
  if (!skipped) return std::move(skipped).failure();
  return r.input().substr(start, r.offset() - start);
}

json::ReadResult<SkeletonItem> item_skeleton(json::Reader& r) {
  SkeletonItem out;
  auto object = enter(r, json::Kind::Object);
  if (!object) return std::move(object).failure();
  // An item that is no object keeps the defaults, without type or record, but still goes into the
  // turn's list so that later items keep their positions.
  if (!*object) return out;
  std::optional<std::string_view> content;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).failure();
    if (!*key) break;
    auto raw = pass_over(r);
    if (!raw) return std::move(raw).failure();
    if (**key == "type") {
      // Clears what an earlier "type" left, so that a repeated key with a non-string value does
      // not leave the old type standing.
      out.type.reset();
      if (!raw->empty() && raw->front() == '"') {
        // A reader of its own decodes the string, since r has already passed it.
        json::Reader t(*raw);
        auto type = t.read_string();
        if (!type) return std::move(type).failure();
        out.type = std::move(*type);
      }
    } else if (**key == "content") {
      // Kept as raw text, because "type" may come after "content" and only a user message needs it
      // parsed.
      content = *raw;
    }
  }
  if (!out.type) return out;
  if (*out.type != "userMessage") {
    out.yields = kRecordTypes.contains(*out.type);
    return out;
  }
  // A user message yields a record only with content: read it (small).
  json::Value::Object members;
  if (content) {
    json::Reader c(*content);
    auto parsed = c.read_value();
    if (!parsed) return std::move(parsed).failure();
    members.emplace("content", std::move(*parsed));
  }
  // Wraps the content in a small object so that yields_record decides here just as it does for a
  // thread built whole. Without content the object is empty and the answer is false.
  out.yields = yields_record(json::Value::object(std::move(members)), *out.type);
  return out;
}

json::ReadResult<SkeletonTurn> turn_skeleton(json::Reader& r) {
  SkeletonTurn out;
  auto object = enter(r, json::Kind::Object);
  if (!object) return std::move(object).failure();
  if (!*object) return out;
  json::Value::Object members;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).failure();
    if (!*key) break;
    const std::string& k = **key;
    if (k == "items") {
      // A repeated "items" replaces the earlier list, even when the later value is no array.
      out.items.clear();
      auto array = enter(r, json::Kind::Array);
      if (!array) return std::move(array).failure();
      out.has_items = *array;
      if (!*array) continue;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::move(more).failure();
        if (!*more) break;
        // Moves the reader to the item before its start is noted, as in pass_over. The end is
        // known only once item_skeleton has consumed the item.
        auto at = r.peek();
        if (!at) return std::move(at).failure();
        const std::size_t start = r.offset();
        auto item = item_skeleton(r);
        if (!item) return std::move(item).failure();
        item->text = r.input().substr(start, r.offset() - start);
        out.items.push_back(std::move(*item));
      }
    } else if (k == "id" || k == "status" || k == "startedAt" || k == "completedAt" || k == "error") {
      auto value = r.read_value();
      if (!value) return std::move(value).failure();
      // Overwrites, so the last of repeated keys counts.
      members.insert_or_assign(k, std::move(*value));
    } else {
      auto skipped = r.skip_value();
      if (!skipped) return std::move(skipped).failure();
    }
  }
  out.meta = json::Value::object(std::move(members));
  return out;
}

// The skeleton of the thread at the reader's position; none (the reader
// then unusable) when it does not read.
std::optional<ThreadSkeleton> thread_skeleton(json::Reader& r) {
  auto object = enter(r, json::Kind::Object);
  if (!object || !*object) return std::nullopt;
  ThreadSkeleton out;
  json::Value::Object members;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string& k = **key;
    if (k == "turns") {
      out.turns.clear();
      auto array = enter(r, json::Kind::Array);
      if (!array) return std::nullopt;
      // A marker for thread_head, which requires "turns" to be an array. The real turns are in
      // out.turns, and the walk takes them from the skeleton, not from head.turns.
      members.insert_or_assign("turns", *array ? json::Value::array({}) : json::Value());
      if (!*array) continue;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto turn = turn_skeleton(r);
        if (!turn) return std::nullopt;
        out.turns.push_back(std::move(*turn));
      }
    } else if (k == "id" || k == "cwd" || k == "createdAt") {
      auto value = r.read_value();
      if (!value) return std::nullopt;
      members.insert_or_assign(k, std::move(*value));
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  out.thread = json::Value::object(std::move(members));
  return out;
}

}  // namespace

std::optional<CodexHistoryPage> conversation_page_from_thread(const json::Value& thread,
                                                              std::optional<std::uint64_t> before, std::size_t limit) {
  std::optional<ThreadHead> head = thread_head(thread);
  if (!head) return std::nullopt;
  return windowed_page(*head, TurnsOfValue{*head->turns}, before, limit);
}

std::optional<ThreadReadPage> conversation_page_from_read_result(std::string_view result_json,
                                                                 std::optional<std::uint64_t> before,
                                                                 std::size_t limit) {
  // The skeleton keeps views into result_json, and the page's items are parsed from them further
  // down, so the text must stay valid until this function returns.
  json::Reader r(result_json);
  auto object = enter(r, json::Kind::Object);
  if (!object || !*object) return std::nullopt;
  // Read in place, in one pass; a later "thread" replaces an earlier one.
  std::optional<ThreadSkeleton> skeleton;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key != "thread") {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    auto kind = r.peek();
    if (!kind) return std::nullopt;
    if (*kind != json::Kind::Object) {
      // A later "thread" that is no object discards the earlier one, so the result then has no
      // thread.
      skeleton.reset();
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    skeleton = thread_skeleton(r);
    if (!skeleton) return std::nullopt;
  }
  if (!skeleton) return std::nullopt;
  // The head points into skeleton->thread, so the skeleton must stay in place until the page is
  // built.
  std::optional<ThreadHead> head = thread_head(skeleton->thread);
  if (!head) return std::nullopt;
  ThreadReadPage out;
  out.cwd = head->cwd;
  out.page = windowed_page(*head, *skeleton, before, limit);
  return out;
}

// Pages a history that is already built by trimming its list at both ends. It expects items in
// ascending sequence.
CodexHistoryPage conversation_history_page(CodexThreadHistory history, std::optional<std::uint64_t> before,
                                           std::size_t limit) {
  std::vector<ConversationHistoryItem>& items = history.items;
  if (before) {
    // Sequences ascend with position, so the kept records are a prefix.
    std::size_t n = 0;
    while (n < items.size() && items[n].sequence < *before) ++n;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
  }
  // The size before the front is trimmed, which has_more needs below. With sequences 1 to 10,
  // before 8 and limit 3, n is 7, the first four go, 5 to 7 remain and next_before is 5.
  const std::size_t n = items.size();
  if (n > limit) items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n - limit));
  CodexHistoryPage page;
  page.thread_id = std::move(history.thread_id);
  page.has_more = n > limit;
  if (page.has_more && !items.empty()) page.next_before = items.front().sequence;
  page.items = std::move(items);
  return page;
}

std::optional<ConversationTurnState> conversation_turn_state(const CodexThreadHistory& history) {
  const std::vector<ConversationHistoryItem>& items = history.items;
  // The size stands for "not found"; the search runs backwards so that the latest user message
  // wins. Without one there is no state to report.
  std::size_t user = items.size();
  for (std::size_t i = items.size(); i-- > 0;) {
    if (items[i].role == "user" && items[i].kind == "message") {
      user = i;
      break;
    }
  }
  if (user == items.size()) return std::nullopt;
  const ConversationHistoryItem& u = items[user];
  const std::string* turn_status = string_member(u.meta, "turnStatus");
  const std::string status = turn_status ? *turn_status : std::string();

  // Looks at the records after that user message. The completed test admits just the assistant's,
  // so a lone context event, which is complete from the start, does not make the turn completed.
  auto later_has = [&](std::initializer_list<std::string_view> statuses, bool assistant_only) {
    for (std::size_t i = user + 1; i < items.size(); ++i) {
      if (assistant_only && items[i].role != "assistant") continue;
      for (std::string_view s : statuses) {
        if (items[i].status == s) return true;
      }
    }
    return false;
  };
  // The order of the tests matters: a record that is still live outranks a failure, and a failure
  // outranks a completed answer. With turnStatus "failed" and a live record after the message, the
  // state is "working".
  ConversationTurnState out;
  if (status == "inProgress" || later_has({"inProgress", "running", "live"}, false)) {
    out.state = "working";
  } else if (status == "failed" || status == "error" || status == "declined" ||
             later_has({"failed", "error", "declined"}, false)) {
    out.state = "failed";
  } else if (later_has({"synced", "completed", "complete"}, true)) {
    out.state = "completed";
  } else {
    out.state = "idle";
  }
  std::string_view id = u.id;
  // The prefix has to go first, since the letters c, d and e in it are hex digits and would
  // otherwise get into the revision.
  if (id.size() > 5 && id.starts_with("codex-")) id.remove_prefix(6);
  // Keeps hex digits, up to 64 of them. An id from item_id_with gives its 32 digits unchanged.
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex && out.revision.size() < 64) out.revision += c;
  }
  return out;
}

}  // namespace dz::history
