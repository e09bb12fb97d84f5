/*
 * Checks how a Codex thread in JSON becomes a list of numbered history records, how pages are cut
 * from that list, and how the state of the latest user turn is read from it. Threads come from a
 * fixture file or from short inline JSON, and expected ids are hashed here instead of by the
 * tested code. Three ways to a page (cutting a whole history, building from a parsed thread,
 * reading the reply's text) run over the same input and must agree. The plain paging and
 * turn-state tests build their histories directly, without any JSON thread.
 */
#include "history/conversation_history.h"

#include <gtest/gtest.h>

#include "history/agent_history.h"
#include "history/history_fixture.h"
#include "platform/blake3.h"

namespace dz::history {
namespace {

using testing::fixture;
using testing::parse_json;
using testing::to_json;

// The item id written out from its definition, independently of the code.
std::string expected_id(std::string_view thread, std::string_view turn, std::string_view item) {
  // The length 34 counts the 33 visible characters and the trailing NUL, which a string built from
  // the bare literal would lose because it stops at the first NUL.
  std::string input("tavrin-codex-conversation-item-v1\0", 34);
  // The NUL separators keep the parts apart: without them thread "a" with turn "bc" and thread
  // "ab" with turn "c" would hash the same bytes.
  input.append(thread).append(1, '\0').append(turn).append(1, '\0').append(item);
  const Blake3Digest d = blake3_hash(input);
  std::string hex;
  // Only the first 16 digest bytes are used, the high half of each byte first, so 0xa3 gives "a3"
  // and the whole makes 32 hex digits.
  for (std::size_t i = 0; i < 16; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[d[i] >> 4];
    hex += kHex[d[i] & 15];
  }
  return "codex-" + hex;
}

// `turn` and `item` are not compared with a record directly; they feed `expected_id`. `meta` is
// the compact JSON text of the record's meta value.
struct Expected {
  std::string_view turn, item, role, kind, title, text, detail, status, at, meta;
};

TEST(ConversationFromThread, FixtureThreadGivesExactRecords) {
  auto history = conversation_from_thread(fixture("thread_turns.json"));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->thread_id, "thr-1");
  EXPECT_EQ(history->cwd, "/home/u/proj");
  const Expected want[] = {
      // Turn "turn-a": completed, completedAt in milliseconds.
      {"turn-a", "u1", "user", "message", "", "修复测试\n[图片]", "", "sent", "2023-11-14T22:16:00Z",
       R"({"turnStatus":"completed"})"},
      {"turn-a", "r1", "assistant", "tool", "分析过程", "Codex 已完成本阶段分析。", "", "complete",
       "2023-11-14T22:16:00Z", "{}"},
      {"turn-a", "a1", "assistant", "message", "Codex · 进度", "正在查看", "", "complete", "2023-11-14T22:16:00Z",
       R"({"phase":"commentary"})"},
      {"turn-a", "c1", "assistant", "tool", "运行命令", "ctest", "ok\nall passed\n", "complete", "2023-11-14T22:16:00Z",
       R"({"cwd":"/home/u/proj","durationMs":1530,"exitCode":0})"},
      // The unknown item type before it still counts for the "item-" index.
      {"turn-a", "item-5", "assistant", "message", "", "完成了", "", "complete", "2023-11-14T22:16:00Z",
       R"({"phase":"final_answer"})"},
      // Turn "turn-b": failed, no completedAt, so startedAt.
      {"turn-b", "u2", "user", "message", "", "继续", "", "sent", "2023-11-14T22:16:40Z", R"({"turnStatus":"failed"})"},
      {"turn-b", "m1", "assistant", "tool", "MCP · 工具", R"({"a":"x","b":1})", "", "error", "2023-11-14T22:16:40Z",
       "{}"},
      {"turn-b", "f1", "assistant", "tool", "修改文件", "a.cc\nb.cc", "-x\n+y\n\n@@", "error", "2023-11-14T22:16:40Z",
       "{}"},
      {"turn-b", "turn-error", "system", "event", "本轮执行失败",
       R"({"codexErrorInfo":"usageLimitExceeded","message":"rate limited"})", "", "error", "2023-11-14T22:16:40Z",
       "{}"},
      // A turn whose id is blanks (index 4, after a non-object and an
      // item-less turn), in progress: startedAt wins over completedAt.
      {"turn-4", "u3", "user", "message", "", "[图片]", "", "sent", "2023-11-14T22:18:20Z",
       R"({"turnStatus":"inProgress"})"},
      {"turn-4", "c2", "assistant", "tool", "运行命令", "make", "", "live", "2023-11-14T22:18:20Z", "{}"},
      {"turn-4", "p1", "assistant", "tool", "执行计划", "1. build", "", "live", "2023-11-14T22:18:20Z", "{}"},
      {"turn-4", "r2", "assistant", "tool", "分析过程", "Codex 已完成本阶段分析。", "", "live", "2023-11-14T22:18:20Z",
       "{}"},
  };
  // Stops the test on a wrong count, because the loop below indexes the records by the table's
  // positions.
  ASSERT_EQ(history->items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const ConversationHistoryItem& got = history->items[i];
    const Expected& w = want[i];
    SCOPED_TRACE(std::string(w.turn) + "/" + std::string(w.item));
    EXPECT_EQ(got.id, expected_id("thr-1", w.turn, w.item));
    EXPECT_EQ(got.sequence, i + 1);
    EXPECT_EQ(got.role, w.role);
    EXPECT_EQ(got.kind, w.kind);
    EXPECT_EQ(got.title, w.title);
    EXPECT_EQ(got.text, w.text);
    EXPECT_EQ(got.detail, w.detail);
    EXPECT_EQ(got.status, w.status);
    EXPECT_EQ(got.at, w.at);
    EXPECT_EQ(got.source, "codex-app-server");
    EXPECT_EQ(to_json(got.meta), w.meta);
  }
  // What the agent reasoned stays on the desktop.
  for (const ConversationHistoryItem& item : history->items) {
    std::string all = item.text + item.title + item.detail + to_json(item.meta);
    EXPECT_EQ(all.find("HIDDEN"), std::string::npos);
    EXPECT_EQ(all.find("not shown"), std::string::npos);
  }
}

TEST(ConversationFromThread, UnusableThreads) {
  // In order: not an object, an id with a blank inside, a relative cwd, no turns, and turns that
  // are not an array. Each gives no history at all, not an empty one.
  for (const char* bad : {R"([])", R"({"id":"a b","cwd":"/p","turns":[]})", R"({"id":"a","cwd":"p","turns":[]})",
                          R"({"id":"a","cwd":"/p"})", R"({"id":"a","cwd":"/p","turns":{}})"}) {
    EXPECT_FALSE(conversation_from_thread(parse_json(bad))) << bad;
  }
  // Blanks around the id and a slash at the end of cwd are accepted, and a thread with no turns is
  // a valid history without records.
  auto empty = conversation_from_thread(parse_json(R"({"id":" a ","cwd":"/p/","turns":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

// One turn around `items`, with `turn` members, read back as records.
std::vector<ConversationHistoryItem> records(const std::string& items, const std::string& turn = R"("id":"t")",
                                             const std::string& thread = "") {
  // `thread` is pasted in front of "turns" and so must end with its own comma, while `turn` must
  // not, as the comma before "items" is added here.
  auto h = conversation_from_thread(
      parse_json(R"({"id":"th","cwd":"/p",)" + thread + R"("turns":[{)" + turn + R"(,"items":[)" + items + "]}]}"));
  EXPECT_TRUE(h);
  return h ? h->items : std::vector<ConversationHistoryItem>{};
}

TEST(ConversationFromThread, ItemTypeDetails) {
  // Returns a blank record when the item gave none, so the checks that follow fail by value
  // instead of reading past the end.
  auto one = [](const std::string& item) {
    auto r = records(item);
    EXPECT_EQ(r.size(), 1u) << item;
    return r.empty() ? ConversationHistoryItem{} : r[0];
  };
  EXPECT_TRUE(records(R"({"type":"userMessage","content":[]})").empty());
  EXPECT_TRUE(records(R"({"type":"userMessage","content":[{"type":"text","text":""}]})").empty());
  EXPECT_TRUE(records(R"({"id":"no type"},{"type":5},"x")").empty());

  // The raw string leaves \n and \t to the JSON parser, so the server name really ends in a line
  // break and the tool name holds a tab; the title must still be one trimmed line.
  auto mcp = one(R"({"type":"mcpToolCall","server":" files\n","tool":"read\tfile","arguments":"x",
                     "result":{"ok":true},"status":"completed"})");
  EXPECT_EQ(mcp.title, "files · read file");
  EXPECT_EQ(mcp.text, R"("x")");  // a string argument keeps its quotes
  EXPECT_EQ(mcp.detail, R"({"ok":true})");
  EXPECT_EQ(mcp.status, "complete");

  // With no tool name the title falls back to a general label. Only the first content item adds
  // characters of its own; the empty, numeric and absent texts leave just "a" and one line break.
  auto dyn = one(R"({"type":"dynamicToolCall","arguments":{"q":1},"status":"inProgress",
                     "contentItems":[{"type":"inputText","text":"a"},{"text":""},{"text":3},{"type":"image"}]})");
  EXPECT_EQ(dyn.title, "工具调用");
  EXPECT_EQ(dyn.detail, "a\n");
  EXPECT_EQ(dyn.status, "live");

  EXPECT_EQ(one(R"({"type":"imageGeneration","savedPath":7,"result":"r"})").text, "");  // savedPath wins, unusable
  EXPECT_EQ(one(R"({"type":"imageGeneration","result":"r","status":"failed"})").status, "error");
  // Image views ignore a status of "failed", unlike the image generation above, which turns it
  // into "error".
  EXPECT_EQ(one(R"({"type":"imageView","path":"/a.png","status":"failed"})").status, "complete");
  EXPECT_EQ(one(R"({"type":"webSearch","query":"asio"})").title, "网页搜索");
  EXPECT_EQ(one(R"({"type":"enteredReviewMode","review":"r"})").title, "进入审查模式");
  EXPECT_EQ(one(R"({"type":"exitedReviewMode","review":"r"})").role, "system");
  EXPECT_EQ(one(R"({"type":"contextCompaction"})").text, "Codex 已压缩较早上下文，完整对话记录仍保留在历史中。");

  // A 20,002-byte output with carriage returns, cut at a character
  // boundary: "ab" and 4095 of "行\n" make 16,382 bytes, one more "行"
  // would pass 16,384.
  std::string output = "ab";
  for (int i = 0; i < 5000; ++i) output += "行\\r";  // JSON escape of a CR
  // The duration is 2^63, one more than a signed 64-bit integer can hold, and is left out of meta,
  // while the negative exit code is kept.
  auto cmd = one(R"({"type":"commandExecution","command":"x","aggregatedOutput":")" + output +
                 R"(","exitCode":-2,"durationMs":9223372036854775808})");
  EXPECT_EQ(cmd.detail.size(), 16382u);
  EXPECT_EQ(cmd.detail.find('\r'), std::string::npos);
  EXPECT_EQ(cmd.detail.substr(0, 6), "ab行\n");
  EXPECT_EQ(to_json(cmd.meta), R"({"exitCode":-2})");
}

TEST(ConversationFromThread, TurnTimesAndKeys) {
  auto at = [](const std::string& turn, const std::string& thread = "") {
    auto r = records(R"({"type":"plan","text":"p"})", turn, thread);
    return r.empty() ? std::string() : r[0].at;
  };
  // The turn has no time of its own, so the thread's createdAt is used; 1700000000000 is above the
  // limit for seconds and is read as 1700000000 seconds.
  EXPECT_EQ(at(R"("id":"t","status":"completed")", R"("createdAt":1700000000000,)"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(at(R"("id":"t","status":"completed","startedAt":0)"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at(R"("id":"t","startedAt":-5)"), "1970-01-01T00:00:00Z");
  // Above 10,000,000,000 a time counts as milliseconds.
  EXPECT_EQ(at(R"("id":"t","startedAt":10000000000)"), "2286-11-20T17:46:40Z");
  // 10000000001 ms is 10,000,000 whole seconds, or 115 days and 17:46:40 after the epoch, so one
  // step past the limit moves the date from 2286 back to 1970.
  EXPECT_EQ(at(R"("id":"t","startedAt":10000000001)"), "1970-04-26T17:46:40Z");
  // The last millisecond before the year 10000: the 999 ms are dropped, not rounded up.
  EXPECT_EQ(at(R"("id":"t","startedAt":253402300799999)"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(at(R"("id":"t","startedAt":253402300800000)"), "1970-01-01T00:00:00Z");  // the year 10000
  EXPECT_EQ(at(R"("id":"t","startedAt":"1700000000")"), "1970-01-01T00:00:00Z");

  // Turns without an id share the key "turn", so equal item keys give equal
  // ids across them.
  auto h = conversation_from_thread(parse_json(R"({"id":"th","cwd":"/p","turns":[
      {"items":[{"type":"plan","id":"x"}]},{"id":7,"items":[{"type":"plan","id":"x"}]}]})"));
  // The second turn's id is the number 7, which counts as no id just like the missing one.
  ASSERT_TRUE(h);
  ASSERT_EQ(h->items.size(), 2u);
  EXPECT_EQ(h->items[0].id, h->items[1].id);
  EXPECT_EQ(h->items[0].id, expected_id("th", "turn", "x"));
  EXPECT_EQ(h->items[0].id.size(), 38u);
}

TEST(ConversationFromThread, FailedTurnErrorRecord) {
  // The failed turn adds a second record after the item's own; its text is the error as JSON, so a
  // string keeps its quotes.
  auto with_error = records(R"({"type":"plan","text":"p"})", R"("id":"t","status":"failed","error":"boom")");
  ASSERT_EQ(with_error.size(), 2u);
  EXPECT_EQ(with_error[1].text, R"("boom")");
  EXPECT_EQ(with_error[1].title, "本轮执行失败");
  // What counts is that the member is present on a failed turn: null still gives the error record,
  // while a missing error or a completed turn leaves only the plan's.
  EXPECT_EQ(records(R"({"type":"plan"})", R"("id":"t","status":"failed","error":null)").size(), 2u);
  EXPECT_EQ(records(R"({"type":"plan"})", R"("id":"t","status":"failed")").size(), 1u);
  EXPECT_EQ(records(R"({"type":"plan"})", R"("id":"t","status":"completed","error":"e")").size(), 1u);
}

// All records share the id "i", so the paging test can tell them apart only by sequence, which
// runs from 1 to `n`.
CodexThreadHistory numbered(std::size_t n) {
  CodexThreadHistory h{.thread_id = "th", .cwd = "/p", .items = {}};
  for (std::size_t i = 1; i <= n; ++i) h.items.push_back(ConversationHistoryItem{.id = "i", .sequence = i});
  return h;
}

std::vector<std::uint64_t> sequences(const CodexHistoryPage& page) {
  std::vector<std::uint64_t> out;
  for (const auto& item : page.items) out.push_back(item.sequence);
  return out;
}

TEST(ConversationHistoryPage, CutsBackwardsBySequence) {
  // `before` is exclusive, and a page holds the newest `limit` records below it, oldest first.
  // While older ones remain, `next_before` is the sequence of the page's first record. With {4,
  // 2}, records 1 to 3 qualify, 2 and 3 are returned and 1 remains, so has_more is true and
  // next_before is 2. A limit of 0 leaves no first record, so next_before is empty although
  // has_more is true.
  struct Row {
    std::optional<std::uint64_t> before;
    std::size_t limit;
    std::vector<std::uint64_t> seqs;
    bool has_more;
    std::optional<std::uint64_t> next_before;
  } rows[] = {
      {std::nullopt, 3, {8, 9, 10}, true, 8},
      {8, 10, {1, 2, 3, 4, 5, 6, 7}, false, std::nullopt},
      {std::nullopt, 0, {}, true, std::nullopt},
      {std::nullopt, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, std::nullopt},
      {4, 2, {2, 3}, true, 2},
      {1, 5, {}, false, std::nullopt},
      {99, 1, {10}, true, 10},
  };
  for (const Row& r : rows) {
    CodexHistoryPage page = conversation_history_page(numbered(10), r.before, r.limit);
    EXPECT_EQ(page.thread_id, "th");
    EXPECT_EQ(sequences(page), r.seqs) << r.limit;
    EXPECT_EQ(page.has_more, r.has_more) << r.limit;
    EXPECT_EQ(page.next_before, r.next_before) << r.limit;
  }
}

// The windowed page builds only its own records; it must give exactly the
// page cut from the whole history.
TEST(ConversationPageFromThread, SameAsCuttingTheWholeHistory) {
  const json::Value thread = fixture("thread_turns.json");
  // Wraps the raw fixture text as a reply, so the text reader works on the same thread as the
  // value parsed above.
  const std::string result_text = R"({"thread":)" +
                                  dz::test::read_file(dz::test::source_dir() / "tests/history/fixtures/thread_turns.json") +
                                  "}";
  // The fixture gives 13 records, so the bounds fall on both sides of the ends: nothing lies
  // before 0 or 1, 13 leaves out the last record, and 14 and 99 leave out none.
  const std::optional<std::uint64_t> befores[] = {std::nullopt, 0, 1, 2, 7, 13, 14, 99};
  for (std::optional<std::uint64_t> before : befores) {
    for (std::size_t limit : {0, 1, 3, 12, 13, 80}) {
      SCOPED_TRACE(::testing::Message() << "before " << (before ? std::to_string(*before) : "none") << " limit "
                                        << limit);
      auto whole = conversation_history_page(*conversation_from_thread(thread), before, limit);
      auto windowed = conversation_page_from_thread(thread, before, limit);
      ASSERT_TRUE(windowed);
      EXPECT_EQ(windowed->thread_id, whole.thread_id);
      EXPECT_EQ(windowed->items, whole.items);
      EXPECT_EQ(windowed->has_more, whole.has_more);
      EXPECT_EQ(windowed->next_before, whole.next_before);
      // Read from the reply's text, passing over what the page drops.
      auto read = conversation_page_from_read_result(result_text, before, limit);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->cwd, "/home/u/proj");
      EXPECT_EQ(read->page.thread_id, whole.thread_id);
      EXPECT_EQ(read->page.items, whole.items);
      EXPECT_EQ(read->page.has_more, whole.has_more);
      EXPECT_EQ(read->page.next_before, whole.next_before);
    }
  }
  EXPECT_FALSE(conversation_page_from_thread(parse_json(R"({"id":"a","cwd":"/p"})"), std::nullopt, 80));
}

// The text reading keeps the rules of a built value: a repeated key keeps
// its later value, members of other kinds make the thread or item unusable.
TEST(ConversationPageFromReadResult, RepeatedKeysAndUnusableShapes) {
  auto page = [](std::string_view result) { return conversation_page_from_read_result(result, std::nullopt, 80); };
  EXPECT_FALSE(page("[]"));
  EXPECT_FALSE(page(R"({"thread":null})"));
  EXPECT_FALSE(page(R"({"other":{"id":"a","cwd":"/p","turns":[]}})"));
  EXPECT_FALSE(page(R"({"thread":{"id":"a","cwd":"/p","turns":{}}})"));
  // The second thread replaces the first, the second "items" replaces the one with "dropped", and
  // inside the item the later type and text win, giving an agent message "two". The 7 and the
  // empty user message give no record, so one remains.
  const std::string later = R"({"thread":{"id":"x","cwd":"/p","turns":[]},"thread":{"id":"b","cwd":"/q","turns":[)"
                            R"({"items":[{"type":"agentMessage","text":"dropped"}],"id":"t",)"
                            R"("items":[{"type":"plan","type":"agentMessage","text":"one","text":"two"},7,)"
                            R"({"type":"userMessage","content":[{"type":"text","text":""}]}]}]}})";
  auto read = page(later);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cwd, "/q");
  EXPECT_EQ(read->page.thread_id, "b");
  ASSERT_EQ(read->page.items.size(), 1u);
  EXPECT_EQ(read->page.items[0].text, "two");
  const json::Value built = parse_json(later);
  auto same = conversation_page_from_thread(built.as_object()->at("thread"), std::nullopt, 80);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->items, read->page.items);
}

TEST(ConversationTurnState, LatestUserTurn) {
  auto item = [](std::string role, std::string kind, std::string status, std::string turn_status = "") {
    ConversationHistoryItem i{.id = "codex-" + std::string(32, 'a'), .role = role, .kind = kind, .status = status};
    i.meta = json::Value::object({{"turnStatus", json::Value::string(turn_status)}});
    return i;
  };
  // Numbers the records from 1 by position, as in a converted thread, and turns a missing state
  // into "none".
  auto state = [](std::vector<ConversationHistoryItem> items) -> std::string {
    CodexThreadHistory h{.thread_id = "th", .cwd = "/p", .items = std::move(items)};
    for (std::size_t i = 0; i < h.items.size(); ++i) h.items[i].sequence = i + 1;
    auto s = conversation_turn_state(h);
    return s ? s->state : "none";
  };
  const auto user = item("user", "message", "sent", "completed");
  EXPECT_EQ(state({user, item("assistant", "message", "complete")}), "completed");
  // The user record says the turn completed, yet an error record after it makes the state failed.
  EXPECT_EQ(state({user, item("assistant", "tool", "error")}), "failed");
  // A live record outranks an error in the same turn.
  EXPECT_EQ(state({user, item("assistant", "tool", "error"), item("system", "event", "live")}), "working");
  // A completed turn status alone is not enough: without an assistant record the turn counts as
  // idle.
  EXPECT_EQ(state({user}), "idle");
  EXPECT_EQ(state({user, item("system", "event", "complete")}), "idle");  // only the assistant completes
  EXPECT_EQ(state({item("user", "message", "sent", "inProgress")}), "working");
  EXPECT_EQ(state({item("user", "message", "sent", "declined")}), "failed");
  EXPECT_EQ(state({item("assistant", "message", "complete")}), "none");
  // An earlier user turn's records do not count.
  EXPECT_EQ(state({item("assistant", "tool", "live"), user, item("assistant", "message", "complete")}), "completed");

  CodexThreadHistory h{.thread_id = "th", .cwd = "/p", .items = {user}};
  h.items[0].id = "codex-0123456789abcdefABCDEF0123456789";
  // The "codex-" prefix goes before the hex digits are picked out; otherwise its c, d and e would
  // lead the revision.
  EXPECT_EQ(conversation_turn_state(h)->revision, "0123456789abcdefABCDEF0123456789");
  h.items[0].id = "codex";  // too short to lose a prefix: its hex letters stay
  EXPECT_EQ(conversation_turn_state(h)->revision, "cde");
  h.items[0].meta = json::Value::null();
  EXPECT_EQ(conversation_turn_state(h)->state, "idle");
}

TEST(JsonHistoryText, AbsentNullAndCompact) {
  const json::Value v = parse_json(R"({"n":null,"o":{"z":[1, 2.50],"a":"\u00e9\n"}})");
  EXPECT_EQ(json_history_text(member(v, "missing"), 100), "");
  EXPECT_EQ(json_history_text(member(v, "n"), 100), "");
  // Keys come out sorted whatever their order in the input, the blank in the array goes, and the
  // number keeps its spelling 2.50.
  EXPECT_EQ(json_history_text(member(v, "o"), 100), "{\"a\":\"é\\n\",\"z\":[1,2.50]}");
  // The limit counts bytes of the finished text, so a cut result is only a prefix and need not be
  // valid JSON.
  EXPECT_EQ(json_history_text(member(v, "o"), 5), "{\"a\":");
}

}  // namespace
}  // namespace dz::history
