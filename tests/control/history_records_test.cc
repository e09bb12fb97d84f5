/*
 * Pins how the history, process and capability records are read from JSON and written back. The
 * helpers run one record reader or writer over a single text, and the tests compare exact output
 * or look for a fragment of the error message. Records are taken both as objects and as positional
 * arrays, so missing fields, array lengths and integer limits are tried in both shapes. Written
 * bytes matter as much as read values, since absent fields follow different rules on the way out.
 */
#include "control/history_records.h"

#include <gtest/gtest.h>

#include <string>

namespace dz {
namespace {

// Takes the record reader as a plain function pointer and wraps it in the callable that
// parse_document is given, so one helper serves the five record types below.
template <class T>
json::ReadResult<T> read_as(std::string_view text, json::ReadResult<T> (*read)(json::Reader&)) {
  return json::parse_document<T>(text, [read](json::Reader& r) { return read(r); });
}

template <class T>
std::string write_as(const T& value, void (*write)(const T&, json::Writer&)) {
  // The writer works on this string by reference, so the string is declared first and is complete
  // once the write function has returned.
  std::string out;
  json::Writer w(out);
  write(value, w);
  return out;
}

// The message of a failed read, or "" when it succeeded.
template <class T>
std::string failure_of(const json::ReadResult<T>& r) {
  // The empty text holds none of the fragments the tests search for, so a read that wrongly
  // succeeds fails those checks too.
  return r.ok() ? std::string() : r.error().what;
}

TEST(ManagedProcessSnapshotItem, AbsentValuesOnTheWire) {
  // Six values are given and the six optional ones stay unset. On output pid is the exception
  // among them: it appears as null, while the other five keys are left out.
  ManagedProcessSnapshotItem item{"s:1", "s", AgentProvider::Qwen, "p", "/w", TaskStatus::Running};
  const std::string minimal =
      R"({"id":"s:1","session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","status":"running","pid":null})";
  EXPECT_EQ(write_as(item, write_managed_process_snapshot_item_json), minimal);

  // Missing and null read alike; writing back keeps only pid.
  for (const char* text :
       {R"({"id":"s:1","session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","status":"running"})",
        R"({"status":"running","workingDirectory":"/w","projectName":"p","provider":"qwen","session":"s","id":"s:1",)"
        R"("pid":null,"parentPid":null,"command":null,"args":null,"stat":null,"elapsedSeconds":null})",
        R"(["s:1","s","qwen","p","/w","running",null])"}) {
    // The third text is the array form cut after pid. Seven elements are enough, and the five
    // places after it then count as absent.
    auto r = read_as<ManagedProcessSnapshotItem>(text, read_managed_process_snapshot_item_json);
    ASSERT_TRUE(r.ok()) << text << ": " << failure_of(r);
    EXPECT_EQ(*r, item);
    EXPECT_EQ(write_as(*r, write_managed_process_snapshot_item_json), minimal);
  }

  // This is the full twelve-element array, with pid at the top of u32 and the elapsed time at the
  // top of u64. The parent pid is 0 to show that zero is a value: it comes back as "parentPid":0
  // and isn't dropped like an absent one.
  auto full = read_as<ManagedProcessSnapshotItem>(
      R"(["s:1","s","qwen","p","/w","running",4294967295,0,"c","a b","R+",18446744073709551615])",
      read_managed_process_snapshot_item_json);
  ASSERT_TRUE(full.ok()) << failure_of(full);
  EXPECT_EQ(full->pid, 4294967295u);
  EXPECT_EQ(full->parent_pid, 0u);
  EXPECT_EQ(full->elapsed_seconds, 18446744073709551615ull);
  EXPECT_EQ(write_as(*full, write_managed_process_snapshot_item_json),
            R"({"id":"s:1","session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","status":"running",)"
            R"("pid":4294967295,"parentPid":0,"command":"c","args":"a b","stat":"R+","elapsedSeconds":18446744073709551615})");
}

TEST(ConversationHistoryItem, MetaIsRequiredAndKeptSorted) {
  // The closing brace is missing on purpose: each case adds its own meta, or none, and then closes
  // the object.
  const std::string head =
      R"({"id":"i","sequence":1,"role":"user","kind":"message","text":"t","title":"","detail":"","status":"live","at":"2024-01-01T00:00:00Z","source":"codex-app-server")";
  auto missing = read_as<ConversationHistoryItem>(head + "}", read_conversation_history_item_json);
  EXPECT_NE(failure_of(missing).find("missing field `meta`"), std::string::npos) << failure_of(missing);

  // Here null is a value of its own. It satisfies the required field and is written back as null,
  // unlike a key that is left out.
  auto null_meta = read_as<ConversationHistoryItem>(head + R"(,"meta":null})", read_conversation_history_item_json);
  ASSERT_TRUE(null_meta.ok());
  EXPECT_EQ(write_as(*null_meta, write_conversation_history_item_json), head + R"(,"meta":null})");

  // Inside meta a repeated key isn't an error: the later "b":[3] replaces {"y":1,"x":2}, and the
  // keys then come out as a, b. A repeated field of the record itself is refused, as the next test
  // shows.
  auto sorted = read_as<ConversationHistoryItem>(head + R"(,"meta":{"b":{"y":1,"x":2},"a":true,"b":[3]}})",
                                                 read_conversation_history_item_json);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(write_as(*sorted, write_conversation_history_item_json), head + R"(,"meta":{"a":true,"b":[3]}})");
}

TEST(HistoryRecords, ReadingFailures) {
  struct Row {
    const char* comment;
    std::string text;
    std::string failure;  // part of the message; "" for success
  };
  // Eight values without brackets, so that a row can close them as they are or add ",0" to get
  // nine.
  const std::string item8 = R"("i","/w","w","n","p","s",-1,0)";
  // The failing rows also fix which error is reported when several apply. {"id":"i","extra":1}
  // lacks seven fields, but the unknown key is met first and is the one named. With {} it is the
  // first field, id, that is named as missing. Both times are signed, so -1 is a good value, while
  // 1.5 is refused and not rounded.
  const Row rows[] = {
      {"array of eight", "[" + item8 + "]", ""},
      {"keys in any order", R"({"createdAt":0,"updatedAt":-1,"source":"s","preview":"p","name":"n","projectName":"w","cwd":"/w","id":"i"})", ""},
      {"empty object", "{}", "missing field `id`"},
      {"only createdAt missing", R"({"id":"i","cwd":"/w","projectName":"w","name":"n","preview":"p","source":"s","updatedAt":0})",
       "missing field `createdAt`"},
      {"unknown key names the fields", R"({"id":"i","extra":1})", "unknown field `extra`, expected `id`, `cwd`"},
      {"repeated key beats a missing one", R"({"id":"i","id":"i"})", "duplicate field `id`"},
      {"array of seven", R"(["i","/w","w","n","p","s",-1])", "invalid length 7"},
      {"array of nine", "[" + item8 + ",0]", "invalid length 9"},
      {"a string in place of the record", R"("i")", "invalid type: string, expected struct AgentHistoryItem"},
      {"null in place of the record", "null", "invalid type"},
      {"time with a fraction", R"(["i","/w","w","n","p","s",1.5,0])", "floating point"},
      {"number in a text field", R"(["i","/w","w","n","p",1,0,0])", "invalid type"},
  };
  for (const Row& row : rows) {
    auto r = read_as<AgentHistoryItem>(row.text, read_agent_history_item_json);
    if (row.failure.empty()) {
      EXPECT_TRUE(r.ok()) << row.comment << ": " << failure_of(r);
      // EXPECT_TRUE doesn't stop the test, so the value is taken only after a second look at ok().
      if (r.ok()) {
        EXPECT_EQ(*r, (AgentHistoryItem{"i", "/w", "w", "n", "p", "s", -1, 0}));
      }
    } else {
      EXPECT_NE(failure_of(r).find(row.failure), std::string::npos) << row.comment << ": " << failure_of(r);
    }
  }

  // With six elements pid has no place, although it may be null; seven are the shortest array read
  // above. The message gives the full count, twelve, and not that minimum.
  auto short_process = read_as<ManagedProcessSnapshotItem>(R"(["s:1","s","qwen","p","/w","running"])",
                                                           read_managed_process_snapshot_item_json);
  EXPECT_NE(failure_of(short_process).find("invalid length 6, expected 12 elements"), std::string::npos)
      << failure_of(short_process);
  // Status names are compared with their case, so "Running" is not "running".
  auto unknown_status = read_as<ManagedProcessSnapshotItem>(R"(["s:1","s","qwen","p","/w","Running",null])",
                                                            read_managed_process_snapshot_item_json);
  EXPECT_NE(failure_of(unknown_status).find("unknown variant `Running`"), std::string::npos);
}

TEST(Capabilities, WidthsAndForms) {
  struct Row {
    std::string max;
    bool ok;
  };
  // The limit is a u16: 65535 is read and 65536 is refused, not wrapped to 0. The text is joined
  // in without quotes, so null and 1.5 arrive as JSON tokens. One capability is given as an array
  // and the other as an object, which puts both shapes through the same limits.
  for (const Row& row : {Row{"0", true}, Row{"65535", true}, Row{"65536", false}, Row{"-1", false},
                         Row{"1.5", false}, Row{"null", false}}) {
    auto conv = read_as<ConversationHistoryCapability>(R"([true,true,"codex-app-server","terminal",true,)" + row.max + "]",
                                                       read_conversation_history_capability_json);
    EXPECT_EQ(conv.ok(), row.ok) << row.max;
    auto proc = read_as<ProcessSnapshotCapability>(
        R"({"supported":true,"readOnly":true,"scope":"managed-process-tree","limited":true,"maxItems":)" + row.max + "}",
        read_process_snapshot_capability_json);
    EXPECT_EQ(proc.ok(), row.ok) << row.max;
  }

  ConversationHistoryCapability conv{true, false, "terminal", "terminal", false, 80};
  EXPECT_EQ(write_as(conv, write_conversation_history_capability_json),
            R"({"supported":true,"structured":false,"preferredSource":"terminal","fallbackSource":"terminal","paginated":false,"maxPageItems":80})");
  ProcessSnapshotCapability proc{false, true, "unavailable", true, 0};
  EXPECT_EQ(write_as(proc, write_process_snapshot_capability_json),
            R"({"supported":false,"readOnly":true,"scope":"unavailable","limited":true,"maxItems":0})");
  // Four of the five elements aren't enough: this record has no trailing field that an array may
  // leave off.
  EXPECT_FALSE(read_as<ProcessSnapshotCapability>(R"([false,true,"unavailable",true])",
                                                  read_process_snapshot_capability_json)
                   .ok());
}

TEST(ConversationHistoryItem, SequenceTakesTheWholeU64) {
  // Starts after the sequence number, so each case below supplies the opening bracket, the id and
  // the number under test.
  const std::string tail = R"(,"user","message","t","","","complete","2024-01-01T00:00:00Z","s",{}])";
  EXPECT_TRUE(read_as<ConversationHistoryItem>(R"(["i",18446744073709551615)" + tail,
                                               read_conversation_history_item_json)
                  .ok());
  // One more than the largest u64 must be an error. A reader that wrapped would give sequence 0
  // and upset the order of a history.
  EXPECT_FALSE(read_as<ConversationHistoryItem>(R"(["i",18446744073709551616)" + tail,
                                                read_conversation_history_item_json)
                   .ok());
  EXPECT_FALSE(read_as<ConversationHistoryItem>(R"(["i",-1)" + tail, read_conversation_history_item_json).ok());
}

}  // namespace
}  // namespace dz
