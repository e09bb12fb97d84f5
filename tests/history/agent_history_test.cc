/*
 * Checks how threads listed by the Codex app-server become history items, and how a task is
 * matched to its thread. Each JSON text is parsed and passed to the conversion, which either drops
 * the thread or returns an item with trimmed, shortened and defaulted fields. The list tests add
 * duplicate removal and sorting on top of that. The functions are called directly, without a child
 * process or shared state.
 */
#include "history/agent_history.h"

#include <gtest/gtest.h>

#include "history/history_fixture.h"

namespace dz::history {
namespace {

using testing::parse_json;

// Parses one thread object and converts it; nullopt means that the thread is not listed.
std::optional<AgentHistoryItem> item_of(const std::string& json) {
  return agent_history_item_from_thread(parse_json(json));
}

TEST(CodexThreadId, Rule) {
  for (std::string ok : std::initializer_list<std::string>{"a", "0", "019a-b.c_d", std::string(128, 'x')})
    EXPECT_TRUE(validate_codex_thread_id(ok)) << ok;
  // The first character is held to a stricter rule than the rest: '-', '_' and '.' are fine inside
  // an id but not at its start. 128 bytes pass and 129 do not.
  for (std::string bad :
       std::initializer_list<std::string>{"", "-a", "_a", ".a", "a/b", "a b", " a", std::string(129, 'x'), "线程"}) {
    auto r = validate_codex_thread_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, AppServerError::Kind::InvalidThreadId);
  }
}

TEST(ThreadWorkingDirectory, NormaliseAndCompare) {
  // Outer blanks go first, then trailing slashes; a path of slashes alone keeps one, since
  // stripping them all would leave nothing.
  EXPECT_EQ(normalize_thread_cwd("  /home/u/p//  "), "/home/u/p");
  EXPECT_EQ(normalize_thread_cwd("///"), "/");
  EXPECT_EQ(normalize_thread_cwd("/" + std::string(4095, 'a')), "/" + std::string(4095, 'a'));
  // The explicit length 4 keeps the NUL inside the string; without it the literal would end at
  // "/a", a valid path. The limit is 4096 bytes including the leading slash, so 4095 letters pass
  // above and 4096 fail here.
  for (std::string bad : std::initializer_list<std::string>{"", "  ", "rel/p", "/a\nb", std::string("/a\0b", 4),
                                                            "/" + std::string(4096, 'a')}) {
    EXPECT_FALSE(normalize_thread_cwd(bad)) << bad.size();
  }
  EXPECT_TRUE(same_working_directory("/home/u/p/", "/home/u/p"));
  // Equality alone therefore does not prove that either path is usable.
  EXPECT_TRUE(same_working_directory("rel", "also rel"));  // two unusable paths
  EXPECT_FALSE(same_working_directory("/home/u/p", "rel"));
  EXPECT_FALSE(same_working_directory("/home/u/p", "/home/u/P"));
}

TEST(HistoryTimestamp, OnlyPositiveIntegers) {
  // 1e3 is a whole number in value but is written with an exponent, and it yields 0 like 1.5 does.
  // The value in "i" is one above INT64_MAX and must give 0, not wrap round.
  const json::Value v = parse_json(R"({"a":5,"b":0,"c":-3,"d":1.5,"e":"7","f":null,"g":1e3,"h":9223372036854775807,
                                       "i":9223372036854775808})");
  EXPECT_EQ(history_timestamp(member(v, "a")), 5);
  EXPECT_EQ(history_timestamp(member(v, "h")), INT64_MAX);
  for (const char* k : {"b", "c", "d", "e", "f", "g", "i", "missing"})
    EXPECT_EQ(history_timestamp(member(v, k)), 0) << k;
}

TEST(AgentHistoryItemFromThread, FillsEveryField) {
  // In the raw string \n and \t are JSON escapes, so the parsed name holds a real line feed and
  // tab; each becomes one blank.
  auto item = item_of(R"({"id":" t-1 ","cwd":" /home/u/my proj/ ","name":"修复\n登录\t问题","preview":"p",
                          "source":"cli","updatedAt":1700000500,"createdAt":1700000000,"turns":[],"extra":1})");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (AgentHistoryItem{.id = "t-1",
                                     .cwd = "/home/u/my proj/",  // trailing slash kept
                                     .project_name = "my proj",
                                     .name = "修复 登录 问题",
                                     .preview = "p",
                                     .source = "cli",
                                     .updated_at = 1700000500,
                                     .created_at = 1700000000}));
}

TEST(AgentHistoryItemFromThread, EdgeCases) {
  // Only the JSON value true marks a thread as ephemeral; the string "true" does not. For the
  // parent it is the other way round: anything but null or an empty string, even the number 0,
  // makes it a sub-thread.
  struct Row {
    std::string thread;
    bool listed;
    std::string_view why;
  } rows[] = {
      {R"({"id":"a/b","cwd":"/p"})", false, "slash in id"},
      {R"({"id":"-a","cwd":"/p"})", false, "id starts with -"},
      {R"({"id":"a b","cwd":"/p"})", false, "inner blank"},
      {R"({"id":")" + std::string(129, 'i') + R"(","cwd":"/p"})", false, "129-byte id"},
      {R"({"id":7,"cwd":"/p"})", false, "numeric id"},
      {R"({"id":"a","cwd":"p"})", false, "relative cwd"},
      {R"({"id":"a","cwd":""})", false, "empty cwd"},
      {R"({"id":"a","cwd":"/p\nq"})", false, "line feed in cwd"},
      {R"({"id":"a","cwd":"/)" + std::string(4096, 'c') + R"("})", false, "4097-byte cwd"},
      {R"({"id":"a","cwd":"/p","ephemeral":true})", false, "ephemeral"},
      {R"({"id":"a","cwd":"/p","ephemeral":false})", true, "ephemeral false"},
      {R"({"id":"a","cwd":"/p","ephemeral":"true"})", true, "ephemeral as a string"},
      {R"({"id":"a","cwd":"/p","parentThreadId":null})", true, "parent null"},
      {R"({"id":"a","cwd":"/p","parentThreadId":""})", true, "parent empty"},
      {R"({"id":"a","cwd":"/p","parentThreadId":"b"})", false, "sub-thread"},
      {R"({"id":"a","cwd":"/p","parentThreadId":0})", false, "parent as a number"},
      {R"(["a","/p"])", false, "not an object"},
  };
  for (const Row& r : rows) EXPECT_EQ(item_of(r.thread).has_value(), r.listed) << r.why;
}

TEST(AgentHistoryItemFromThread, ProjectNamesTextsAndTimes) {
  EXPECT_EQ(item_of(R"({"id":"a","cwd":"/"})")->project_name, "/");
  // The last path component holds only control characters, so nothing printable is left and a
  // fixed label takes its place.
  EXPECT_EQ(item_of(R"({"id":"a","cwd":"/home/\u0001\u0002"})")->project_name, "工作目录");
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "名";
  auto named = item_of(R"({"id":"a","cwd":"/p","name":")" + long_name + R"(","preview":5})");
  // The cut counts characters, not bytes: each one here takes 3 bytes in UTF-8, so 160 of the 200
  // make 480 bytes and none is split.
  EXPECT_EQ(named->name, long_name.substr(0, 160 * 3));
  EXPECT_EQ(named->preview, "");

  // The update time comes from the first member present, in the order updatedAt, recencyAt,
  // createdAt.
  struct Times {
    std::string members;
    std::int64_t updated, created;
  } times[] = {
      {R"("updatedAt":null,"recencyAt":9)", 0, 0},  // present but unusable: no fall-back
      {R"("recencyAt":9,"createdAt":4)", 9, 4},
      {R"("createdAt":4)", 4, 4},
      {R"("updatedAt":1.5,"createdAt":-4)", 0, 0},
  };
  for (const Times& t : times) {
    auto item = item_of(R"({"id":"a","cwd":"/p",)" + t.members + "}");
    ASSERT_TRUE(item) << t.members;
    EXPECT_EQ(item->updated_at, t.updated) << t.members;
    EXPECT_EQ(item->created_at, t.created) << t.members;
  }
}

TEST(AgentHistoryFromThreadList, DedupesAndSortsStably) {
  const json::Value list = parse_json(R"({"data":[
      {"id":"old","cwd":"/p","updatedAt":10},
      {"id":"x","cwd":"/p","updatedAt":30,"name":"first"},
      {"id":"bad id","cwd":"/p","updatedAt":99},
      {"id":"y","cwd":"/p","updatedAt":30},
      {"id":"x","cwd":"/p","updatedAt":50,"name":"second"},
      {"id":"z","cwd":"/p","updatedAt":40}],"nextCursor":"c"})");
  std::vector<std::string> order;
  for (const AgentHistoryItem& item : agent_history_from_thread_list(list)) order.push_back(item.id + ":" + item.name);
  // The first entry with an id wins: had the second "x" with time 50 been used, it would lead the
  // list. "x" and "y" tie at 30 and keep their input order.
  EXPECT_EQ(order, (std::vector<std::string>{"z:", "x:first", "y:", "old:"}));
  EXPECT_TRUE(agent_history_from_thread_list(parse_json(R"({"data":{}})")).empty());
  EXPECT_TRUE(agent_history_from_thread_list(parse_json(R"({"items":[]})")).empty());
  EXPECT_TRUE(agent_history_from_thread_list(parse_json(R"([])")).empty());
}

TEST(MatchTaskThread, OneThreadInTheWindow) {
  auto item = [](std::string id, std::string cwd, std::int64_t created) {
    return AgentHistoryItem{.id = id, .cwd = cwd, .created_at = created};
  };
  const std::int64_t t = 1'700'000'000;
  // "early" lies 91 seconds before the task and is out, which leaves one candidate. Its "/p/"
  // matches "/p" because the paths are compared in normalised form.
  auto found = match_task_thread({item("late", "/p/", t + 90), item("early", "/p", t - 91)}, "/p", t);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "late");
  EXPECT_EQ(match_task_thread({item("edge", "/p", t - 90)}, "/p", t)->id, "edge");
  EXPECT_FALSE(match_task_thread({item("a", "/p", t), item("b", "/p", t + 5)}, "/p", t));  // ambiguous
  EXPECT_FALSE(match_task_thread({item("other", "/q", t)}, "/p", t));
  // 0 and 50 are less than 90 apart, so the time window alone would accept this thread.
  EXPECT_FALSE(match_task_thread({item("a", "/p", 0)}, "/p", 50));  // no creation time
  EXPECT_FALSE(match_task_thread({item("a", "/p", 1)}, "/p", 0));   // task time below one second
  // Adding 90 to this task time would overflow a signed 64-bit integer; the match must work at the
  // top of the range too.
  EXPECT_EQ(match_task_thread({item("max", "/p", INT64_MAX)}, "/p", INT64_MAX - 1)->id, "max");
}

}  // namespace
}  // namespace dz::history
