/*
 * Holds the control messages to their exact wire bytes and to the rules of their reader. A table
 * pairs messages with expected text; the main test writes a message, compares the bytes, then
 * reads it back with the type first, with the data first, as an array and inside an envelope.
 * Later tests feed hand-written bodies for what the writer can't produce: refused shapes, absent
 * values, integers out of range and unknown keys. The last one counts the directions. A new
 * message type needs a row in the table and a change to those counts.
 */
#include "control/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_envelope.h"

namespace dz::control {
namespace {

// Both optional parts are set, a resume command and a permission mode other than Inherit, so the
// writer has to put out six keys. kFullSpecJson is the exact spelling of this value and the
// start_task row uses the two together, so a change to one needs the same change in the other.
TaskSpec full_spec() {
  return TaskSpec{"codex-demo", AgentProvider::Codex, "demo", "/home/u/demo", "codex resume --last",
                  CodexPermissionMode::FullAccess};
}
constexpr const char* kFullSpecJson =
    R"({"session":"codex-demo","provider":"codex","projectName":"demo","workingDirectory":"/home/u/demo",)"
    R"("resumeCommand":"codex resume --last","codexPermissionMode":"full-access"})";

// The counterpart of full_spec, with no resume command and the Inherit mode. In its text
// resumeCommand stays as null while codexPermissionMode is left out, so the two absences don't
// follow one rule. The update time of -1 shows that times are signed and written as they are, even
// when earlier than the creation time.
ManagedTask sample_task() {
  return ManagedTask{"t-1", TaskSpec{"claude-x", AgentProvider::Claude, "x", "/x", std::nullopt,
                                     CodexPermissionMode::Inherit},
                     TaskStatus::Running, "", 1700000000000, -1};
}
constexpr const char* kSampleTaskJson =
    R"({"id":"t-1","spec":{"session":"claude-x","provider":"claude","projectName":"x","workingDirectory":"/x",)"
    R"("resumeCommand":null},"status":"running","detail":"","createdAtMs":1700000000000,"updatedAtMs":-1})";

// Builds values with the reader itself, so their objects have sorted keys like those of a received
// message. A bad text is recorded as a failure and gives a default value, because the ASSERT
// macros can't be used in a function that returns something.
json::Value parse_value(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_value();
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : json::Value();
}

struct Case {
  ControlMessage message;
  std::string body;  // exact bytes the writer must produce
};

// One row per type (with every optional value present), then rows for the
// absent forms whose "null" or left-out key matters on the wire.
std::vector<Case> cases() {
  // Meta is given with b before a, but the expected text has {"a":[null],"b":1}: the parsed value
  // sorts its keys and the writer keeps that order. The record's own fields don't follow the
  // alphabet; they have a fixed order of their own.
  ConversationHistoryItem item{"i1", 7, "assistant", "message", "hi", "t", "d", "complete",
                               "2024-01-02T03:04:05Z", "codex-app-server", parse_value(R"({"b":1,"a":[null]})")};
  // The six optional fields are set too, from pid to the elapsed time, and the last is the largest
  // u64. A writer that passed it through a signed or floating type would print other digits.
  ManagedProcessSnapshotItem proc{"s:42", "s", AgentProvider::Kimi, "p", "/w", TaskStatus::Stopping,
                                  42u, 1u, std::string("kimi"), std::string("--x"), std::string("S"),
                                  18446744073709551615ull};
  // The update time stands before the creation time, in the struct as on the wire: 1700000000 is
  // updatedAt and -5 is createdAt. Both are integers, so swapping them would still compile and
  // only the expected text would show it.
  AgentHistoryItem hist{"th", "/w", "w", "n", "pv", "cli", 1700000000, -5};
  // Absent values have no common form, so a field's own row is the guide. display_name and
  // default_working_directory are left out, while target, before, thread_id, next_before and
  // after_cursor are written as null. Empty lists and empty strings stay in the text as [] and "".
  // Free JSON, such as the data of a terminal event, is put in key order but keeps its number
  // spelling: {"z":...,"a":1.5e3} is written with a first and still as 1.5e3. Several integers sit
  // at the top of their range to show that no digits are lost.
  return {
      {Heartbeat{}, R"({"type":"heartbeat"})"},
      {Acknowledge{"m-1"}, R"({"type":"acknowledge","data":{"message_id":"m-1"}})"},
      {DeviceApprovalRequest{"d", "Pixel", "AAAA-BBBB-CCCC-DDDD-EEEE"},
       R"({"type":"device_approval_request","data":{"id":"d","name":"Pixel","fingerprint":"AAAA-BBBB-CCCC-DDDD-EEEE"}})"},
      {ApproveDevice{"d", true}, R"({"type":"approve_device","data":{"id":"d","approve":true}})"},
      {RevokeDevice{"d", false}, R"({"type":"revoke_device","data":{"id":"d","revoked":false}})"},
      {DeleteDevice{"d"}, R"({"type":"delete_device","data":{"id":"d"}})"},
      {DeviceStatusChanged{"d", DeviceStatus::Revoked},
       R"({"type":"device_status_changed","data":{"id":"d","status":"revoked"}})"},
      {ResumeCredentialGranted{{"d", "cred", 9223372036854775807}},
       R"({"type":"resume_credential_granted","data":{"deviceId":"d","credential":"cred","expiresAtMs":9223372036854775807}})"},
      {StartTask{full_spec()}, std::string(R"({"type":"start_task","data":{"spec":)") + kFullSpecJson + "}}"},
      {LaunchTask{AgentProvider::Qwen, "/w", "名字"},
       R"({"type":"launch_task","data":{"provider":"qwen","cwd":"/w","display_name":"名字"}})"},
      {LaunchResumeTask{AgentProvider::Claude, "/w", ResumeMode::Session, "abc"},
       R"({"type":"launch_resume_task","data":{"provider":"claude","cwd":"/w","mode":"session","target":"abc"}})"},
      {StopTask{"t"}, R"({"type":"stop_task","data":{"task_id":"t"}})"},
      {OpenTask{"t"}, R"({"type":"open_task","data":{"task_id":"t"}})"},
      {GetTaskSnapshot{}, R"({"type":"get_task_snapshot"})"},
      {GetTaskMonitorStatus{"r", "t"}, R"({"type":"get_task_monitor_status","data":{"request_id":"r","task_id":"t"}})"},
      {TaskMonitorStatus{"r", "t", true, "idle", "", "managed-task"},
       R"({"type":"task_monitor_status","data":{"request_id":"r","task_id":"t","running":true,"state":"idle","revision":"","source":"managed-task"}})"},
      {GetTaskCapabilities{"r", "t"}, R"({"type":"get_task_capabilities","data":{"request_id":"r","task_id":"t"}})"},
      {TaskCapabilities{"r", "t", {true, true, "codex-app-server", "terminal", true, 80},
                        {false, true, "unavailable", true, 0}},
       R"({"type":"task_capabilities","data":{"request_id":"r","task_id":"t",)"
       R"("conversation_history":{"supported":true,"structured":true,"preferredSource":"codex-app-server","fallbackSource":"terminal","paginated":true,"maxPageItems":80},)"
       R"("process_snapshot":{"supported":false,"readOnly":true,"scope":"unavailable","limited":true,"maxItems":0}}})"},
      {GetConversationHistory{"r", "t", 18446744073709551615ull, 80},
       R"({"type":"get_conversation_history","data":{"request_id":"r","task_id":"t","before":18446744073709551615,"limit":80}})"},
      {ConversationHistoryPage{"r", "t", "codex-app-server", "th", {item}, true, 7, "ok"},
       R"({"type":"conversation_history_page","data":{"request_id":"r","task_id":"t","source":"codex-app-server","thread_id":"th",)"
       R"("items":[{"id":"i1","sequence":7,"role":"assistant","kind":"message","text":"hi","title":"t","detail":"d","status":"complete",)"
       R"("at":"2024-01-02T03:04:05Z","source":"codex-app-server","meta":{"a":[null],"b":1}}],"has_more":true,"next_before":7,"message":"ok"}})"},
      {GetManagedProcessSnapshot{"r", "t", 1},
       R"({"type":"get_managed_process_snapshot","data":{"request_id":"r","task_id":"t","limit":1}})"},
      {GetManagedProcessTreeSnapshot{"r", "t", 65535},
       R"({"type":"get_managed_process_tree_snapshot","data":{"request_id":"r","task_id":"t","limit":65535}})"},
      {ManagedProcessSnapshot{"r", "t", "managed-task", {proc}, false, "m"},
       R"({"type":"managed_process_snapshot","data":{"request_id":"r","task_id":"t","source":"managed-task","processes":[)"
       R"({"id":"s:42","session":"s","provider":"kimi","projectName":"p","workingDirectory":"/w","status":"stopping","pid":42,)"
       R"("parentPid":1,"command":"kimi","args":"--x","stat":"S","elapsedSeconds":18446744073709551615}],"limited":false,"message":"m"}})"},
      {TaskRequestError{"r", "t", "invalid_task_request", "任务标识无效。"},
       R"({"type":"task_request_error","data":{"request_id":"r","task_id":"t","code":"invalid_task_request","message":"任务标识无效。"}})"},
      {ListAgentHistory{AgentProvider::Codex, 20}, R"({"type":"list_agent_history","data":{"provider":"codex","limit":20}})"},
      {ResumeAgentHistory{AgentProvider::Codex, "th"},
       R"({"type":"resume_agent_history","data":{"provider":"codex","thread_id":"th"}})"},
      {AgentHistorySnapshot{AgentProvider::Codex, {hist}, false, ""},
       R"({"type":"agent_history_snapshot","data":{"provider":"codex","items":[{"id":"th","cwd":"/w","projectName":"w","name":"n",)"
       R"("preview":"pv","source":"cli","updatedAt":1700000000,"createdAt":-5}],"has_more":false,"message":""}})"},
      {SubscribeTerminal{"t", 0}, R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":0}})"},
      {GetTerminalScrollback{"t"}, R"({"type":"get_terminal_scrollback","data":{"task_id":"t"}})"},
      {UnsubscribeTerminal{"t"}, R"({"type":"unsubscribe_terminal","data":{"task_id":"t"}})"},
      {CommandAccepted{"c", "start"}, R"({"type":"command_accepted","data":{"command_id":"c","operation":"start"}})"},
      {TaskSnapshot{{sample_task()}, true, "/home/u"},
       std::string(R"({"type":"task_snapshot","data":{"tasks":[)") + kSampleTaskJson +
           R"(],"task_monitor_status_supported":true,"default_working_directory":"/home/u"}})"},
      {TerminalInput{"t", "aGk"}, R"({"type":"terminal_input","data":{"task_id":"t","bytes_base64":"aGk"}})"},
      {TerminalKeyInput{"t", "ctrl_c"}, R"({"type":"terminal_key_input","data":{"task_id":"t","key":"ctrl_c"}})"},
      {TerminalOutput{"t", 3, "AA"}, R"({"type":"terminal_output","data":{"task_id":"t","cursor":3,"bytes_base64":"AA"}})"},
      {TerminalEvent{"t", 9, "snapshot", parse_value(R"({"z":"\t\u0001/","a":1.5e3})")},
       R"({"type":"terminal_event","data":{"task_id":"t","cursor":9,"event_type":"snapshot","data":{"a":1.5e3,"z":"\t\u0001/"}}})"},
      {TerminalEventChunk{"t", 9, 0, 2, "e30"},
       R"({"type":"terminal_event_chunk","data":{"task_id":"t","cursor":9,"chunk_index":0,"chunk_count":2,"payload_base64":"e30"}})"},
      {TerminalScrollback{"t", "line\n\"x\"", true},
       R"({"type":"terminal_scrollback","data":{"task_id":"t","text":"line\n\"x\"","truncated":true}})"},
      {TerminalScrollbackChunk{"t", 1, 2, "YQ", false},
       R"({"type":"terminal_scrollback_chunk","data":{"task_id":"t","chunk_index":1,"chunk_count":2,"payload_base64":"YQ","truncated":false}})"},
      {ResizeTerminal{"t", 240, 80}, R"({"type":"resize_terminal","data":{"task_id":"t","columns":240,"rows":80}})"},
      {BeginAttachment{"t", "a.png", 5, std::string(64, 'a')},
       R"({"type":"begin_attachment","data":{"task_id":"t","name":"a.png","size_bytes":5,"sha256":")" +
           std::string(64, 'a') + R"("}})"},
      {AttachmentUploadReady{"u", 4294967295u, 8},
       R"({"type":"attachment_upload_ready","data":{"upload_id":"u","chunk_bytes":4294967295,"ack_interval":8}})"},
      {AttachmentChunk{"u", 3, "AQI"}, R"({"type":"attachment_chunk","data":{"upload_id":"u","chunk_index":3,"payload_base64":"AQI"}})"},
      {AttachmentProgress{"u", 8, 262144},
       R"({"type":"attachment_progress","data":{"upload_id":"u","next_chunk_index":8,"received_bytes":262144}})"},
      {CommitAttachment{"u"}, R"({"type":"commit_attachment","data":{"upload_id":"u"}})"},
      {AttachmentReady{"a", "a.png", "image", "image/png", 5},
       R"({"type":"attachment_ready","data":{"attachment_id":"a","name":"a.png","kind":"image","mime":"image/png","size_bytes":5}})"},
      {SubmitPrompt{"t", "look", {"a", "b"}},
       R"({"type":"submit_prompt","data":{"task_id":"t","text":"look","attachment_ids":["a","b"]}})"},
      {Error{"invalid_task", "请求未完成，请检查输入或电脑端状态。"},
       R"({"type":"error","data":{"code":"invalid_task","message":"请求未完成，请检查输入或电脑端状态。"}})"},
      // Absent values: left out, or written as null.
      {LaunchTask{AgentProvider::Codex, "/w", std::nullopt}, R"({"type":"launch_task","data":{"provider":"codex","cwd":"/w"}})"},
      {LaunchResumeTask{AgentProvider::Codex, "/w", ResumeMode::Last, std::nullopt},
       R"({"type":"launch_resume_task","data":{"provider":"codex","cwd":"/w","mode":"last","target":null}})"},
      {TaskSnapshot{{}, true, std::nullopt},
       R"({"type":"task_snapshot","data":{"tasks":[],"task_monitor_status_supported":true}})"},
      {GetConversationHistory{"r", "t", std::nullopt, 1},
       R"({"type":"get_conversation_history","data":{"request_id":"r","task_id":"t","before":null,"limit":1}})"},
      {ConversationHistoryPage{"r", "t", "terminal", std::nullopt, {}, false, std::nullopt, "无"},
       R"({"type":"conversation_history_page","data":{"request_id":"r","task_id":"t","source":"terminal","thread_id":null,"items":[],"has_more":false,"next_before":null,"message":"无"}})"},
      {SubscribeTerminal{"t", std::nullopt}, R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":null}})"},
      {TerminalEvent{"t", 0, "e", json::Value::null()},
       R"({"type":"terminal_event","data":{"task_id":"t","cursor":0,"event_type":"e","data":null}})"},
      {SubmitPrompt{"t", "", {}}, R"({"type":"submit_prompt","data":{"task_id":"t","text":"","attachment_ids":[]}})"},
  };
}

// Writes the type and data without an envelope, which keeps fresh ids and times out of the
// compared bytes.
std::string body_json(const ControlMessage& m) {
  std::string out;
  json::Writer w(out);
  write_control_message_json(m, w);
  return out;
}

// Writes just the value that belongs under data. The main test needs it apart from the type to
// build two framings that the writer doesn't produce, data before type and the array form.
std::string data_json(const ControlMessage& m) {
  std::string out;
  json::Writer w(out);
  write_message_data(m, w);
  return out;
}

// Reads a bare body with no envelope around it. The result holds either a message or an error, so
// callers check ok() before they take the value.
json::ReadResult<ControlMessage> read_body(std::string_view body) {
  return json::parse_document<ControlMessage>(body, [](json::Reader& r) { return read_control_message_json(r); });
}

TEST(ControlMessages, EveryTypeIsWrittenByteExactAndReadBackInEveryFraming) {
  // Marks the types met in the table. The loop at the end of the test names a type that has no
  // row, so a new one can't stay untested by oversight.
  std::vector<bool> covered(kMessageTypeCount, false);
  for (const Case& c : cases()) {
    MessageType t = message_type(c.message);
    std::string name(message_type_name(t));
    covered[static_cast<std::size_t>(t)] = true;
    // The expected bytes are checked before reading, and the next read starts from c.body, not
    // from what the writer made. A fault in the writer therefore shows here and can't cancel out
    // an equal fault in the reader.
    EXPECT_EQ(body_json(c.message), c.body) << name;

    // With the type known first, the data can be read from the input itself, with no held copy.
    // This is the order the writer uses.
    auto type_first = read_body(c.body);
    ASSERT_TRUE(type_first.ok()) << name << ": " << type_first.error().display();
    EXPECT_TRUE(*type_first == c.message) << name;

    // The data held before its type is read again from the buffered copy.
    std::string data = message_type_has_data(t) ? data_json(c.message) : "null";
    // For a type without data, null takes its place, as in
    // {"data":null,"note":[1],"type":"heartbeat"}. The note is a key that a body doesn't define.
    // It stands between the data and the type, so skipping it must not lose the data already held.
    auto data_first = read_body(R"({"data":)" + data + R"(,"note":[1],"type":")" + name + R"("})");
    ASSERT_TRUE(data_first.ok()) << name << ": " << data_first.error().display();
    EXPECT_TRUE(*data_first == c.message) << name;

    // The array form goes by position, type and then data, as in ["stop_task",{"task_id":"t"}].
    // Types without data get null as a second element here.
    auto array_form = read_body(R"([")" + name + R"(",)" + data + "]");
    ASSERT_TRUE(array_form.ok()) << name << ": " << array_form.error().display();
    EXPECT_TRUE(*array_form == c.message) << name;

    // Inside a whole envelope too, which is what the channel seals.
    ControlEnvelope e = new_control_envelope(c.message);
    std::string text;
    // Writing an envelope can fail, so its result is asserted first; parsing a half-written text
    // would only add a second, misleading failure.
    ASSERT_TRUE(write_control_envelope_json(e, text).ok());
    auto parsed = parse_control_envelope(text);
    ASSERT_TRUE(parsed.ok()) << name;
    // The comparison covers the body alone. The id and time of the envelope aren't looked at here.
    EXPECT_TRUE(parsed->body == c.message) << name;
  }
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) EXPECT_TRUE(covered[i]) << kMessageTypeNames[i];
}

TEST(ControlMessages, DataOfEveryStructTypeMustBeAnObject) {
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    auto t = static_cast<MessageType>(i);
    // Types without data are passed over because null is good data for them, as the framings in
    // the test above show.
    if (!message_type_has_data(t)) continue;
    std::string name(kMessageTypeNames[i]);
    for (const char* data : {"[]", "null", "\"x\"", "1", "true"}) {
      // The grant misses just this one value; null, a string, a number and true are still tried on
      // it.
      if (t == MessageType::ResumeCredentialGranted && std::string_view(data) == "[]") continue;
      // The five values are tried in both key orders, because data held until its type is known
      // goes through the reader by another path than data met after it. If one path were more
      // lenient, a message could be good or bad depending on the order of its keys.
      EXPECT_FALSE(read_body(R"({"type":")" + name + R"(","data":)" + data + "}").ok()) << name << " " << data;
      EXPECT_FALSE(read_body(R"({"data":)" + std::string(data) + R"(,"type":")" + name + R"("})").ok())
          << name << " " << data;
    }
  }
  // The grant is a record, so its array form is the one array data allowed.
  auto grant = read_body(R"({"type":"resume_credential_granted","data":["d","c",1]})");
  ASSERT_TRUE(grant.ok());
  // The elements stand in the order of the object's keys: device id, credential, expiry. The grant
  // is the data itself, with no inner key to name it, so the array form of the record is allowed
  // at this level.
  EXPECT_EQ(std::get<ResumeCredentialGranted>(*grant).grant, (ResumeCredentialGrant{"d", "c", 1}));
}

TEST(ControlMessages, ReadingRules) {
  struct Row {
    const char* comment;
    std::string body;
    bool ok;
  };
  // How unknown keys are treated depends on the record. Data objects and the task spec skip them;
  // the grant, the capabilities and the history items refuse them. A skipped key isn't remembered,
  // so x may come twice, while a repeated id is refused even with equal values. A spec given as an
  // array may drop its last element: five of the six are read, four are not. The integer limits
  // are exact: 65536, 4294967296 and 18446744073709551616 are one past the top of u16, u32 and
  // u64.
  const Row rows[] = {
      // Keys the type does not define are skipped, whatever their value.
      {"unknown key", R"({"type":"device_status_changed","data":{"x":[{"a":null}],"id":"d","status":"allowed","y":null}})", true},
      {"unknown key with a lone surrogate", R"({"type":"delete_device","data":{"n":"\udc00","id":"d"}})", true},
      {"unknown key in the grant", R"({"type":"resume_credential_granted","data":{"deviceId":"d","credential":"c","expiresAtMs":1,"x":1}})", false},
      {"repeated key, equal values", R"({"type":"delete_device","data":{"id":"d","id":"d"}})", false},
      {"repeated unknown key", R"({"type":"delete_device","data":{"id":"d","x":1,"x":2}})", true},
      {"missing required key", R"({"type":"approve_device","data":{"id":"d"}})", false},
      {"keys compare exactly", R"({"type":"acknowledge","data":{"Message_id":"m"}})", false},
      {"null for a required string", R"({"type":"acknowledge","data":{"message_id":null}})", false},
      {"number for a string", R"({"type":"stop_task","data":{"task_id":1}})", false},
      {"string for a boolean", R"({"type":"approve_device","data":{"id":"d","approve":"true"}})", false},
      // Optional values: missing or null reads as none.
      {"display_name null", R"({"type":"launch_task","data":{"provider":"codex","cwd":"/w","display_name":null}})", true},
      {"target missing", R"({"type":"launch_resume_task","data":{"provider":"codex","cwd":"/w","mode":"picker"}})", true},
      {"snapshot flag missing", R"({"type":"task_snapshot","data":{"tasks":[]}})", true},
      {"snapshot flag null", R"({"type":"task_snapshot","data":{"tasks":[],"task_monitor_status_supported":null}})", false},
      {"snapshot without tasks", R"({"type":"task_snapshot","data":{"task_monitor_status_supported":true}})", false},
      {"page without has_more", R"({"type":"conversation_history_page","data":{"request_id":"r","task_id":"t","source":"s","items":[],"message":""}})", false},
      {"page without message", R"({"type":"conversation_history_page","data":{"request_id":"r","task_id":"t","source":"s","items":[],"has_more":false}})", false},
      {"prompt without attachment_ids", R"({"type":"submit_prompt","data":{"task_id":"t","text":"x"}})", false},
      {"attachment id not a string", R"({"type":"submit_prompt","data":{"task_id":"t","text":"x","attachment_ids":[1]}})", false},
      {"event data null is a value", R"({"type":"terminal_event","data":{"task_id":"t","cursor":1,"event_type":"e","data":null}})", true},
      {"event without data", R"({"type":"terminal_event","data":{"task_id":"t","cursor":1,"event_type":"e"}})", false},
      // Integer widths.
      {"u16 at its top", R"({"type":"resize_terminal","data":{"task_id":"t","columns":65535,"rows":12}})", true},
      {"u16 over", R"({"type":"resize_terminal","data":{"task_id":"t","columns":65536,"rows":12}})", false},
      {"u16 negative", R"({"type":"list_agent_history","data":{"provider":"codex","limit":-1}})", false},
      {"u16 fraction", R"({"type":"list_agent_history","data":{"provider":"codex","limit":2.5}})", false},
      {"u16 as a string", R"({"type":"list_agent_history","data":{"provider":"codex","limit":"1"}})", false},
      {"u32 over", R"({"type":"attachment_upload_ready","data":{"upload_id":"u","chunk_bytes":4294967296,"ack_interval":8}})", false},
      {"u64 over", R"({"type":"terminal_output","data":{"task_id":"t","cursor":18446744073709551616,"bytes_base64":""}})", false},
      {"after_cursor negative", R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":-1}})", false},
      {"after_cursor fraction", R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":1.5}})", false},
      {"before exponent", R"({"type":"get_conversation_history","data":{"request_id":"r","task_id":"t","before":1e3,"limit":1}})", false},
      // Enumerations and the records inside data.
      {"status in other case", R"({"type":"device_status_changed","data":{"id":"d","status":"Allowed"}})", false},
      {"provider one-member form", R"({"type":"list_agent_history","data":{"provider":{"kimi":null},"limit":1}})", true},
      {"spec in array form", R"({"type":"start_task","data":{"spec":["s","qwen","p","/w",null]}})", true},
      {"spec array too short", R"({"type":"start_task","data":{"spec":["s","qwen","p","/w"]}})", false},
      {"spec skips its unknown keys", R"({"type":"start_task","data":{"spec":{"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","x":1}}})", true},
      {"capability refuses unknown keys", R"({"type":"task_capabilities","data":{"request_id":"r","task_id":"t","conversation_history":{"supported":true,"structured":true,"preferredSource":"t","fallbackSource":"t","paginated":true,"maxPageItems":1,"x":1},"process_snapshot":[true,true,"s",true,1]}})", false},
      {"capabilities as arrays", R"({"type":"task_capabilities","data":{"request_id":"r","task_id":"t","conversation_history":[true,false,"terminal","terminal",false,80],"process_snapshot":[true,true,"s",true,1]}})", true},
      {"history item refuses unknown keys", R"({"type":"agent_history_snapshot","data":{"provider":"codex","items":[{"id":"i","cwd":"c","projectName":"p","name":"n","preview":"v","source":"s","updatedAt":0,"createdAt":0,"x":1}],"has_more":false,"message":""}})", false},
      {"task list with a bad task", R"({"type":"task_snapshot","data":{"tasks":[1]}})", false},
  };
  // Missing and null are told apart where it matters. task_monitor_status_supported may be missing
  // but not null, while the data of a terminal event may be null but not missing. display_name and
  // target take both.
  for (const Row& row : rows) {
    auto m = read_body(row.body);
    // The error text is asked for only when the read failed, since a good result has no error to
    // show. With the label and that text, a row that changes its outcome can be found from the
    // test output.
    EXPECT_EQ(m.ok(), row.ok) << row.comment << (m.ok() ? "" : ": " + m.error().display());
  }
}

TEST(ControlMessages, AbsentValuesReadAsNone) {
  // The keys come in the reverse of the order in which they are written, so the reader has to
  // match fields by name and not by position.
  auto launch = read_body(R"({"type":"launch_task","data":{"display_name":null,"cwd":"/w","provider":"claude"}})");
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(std::get<LaunchTask>(*launch), (LaunchTask{AgentProvider::Claude, "/w", std::nullopt}));

  auto snapshot = read_body(R"({"type":"task_snapshot","data":{"tasks":[]}})");
  ASSERT_TRUE(snapshot.ok());
  // The missing flag reads as false, so a sender that leaves it out counts as one without support
  // for the status request. The directory gets no default: it stays unset, which a caller can tell
  // from an empty path.
  EXPECT_FALSE(std::get<TaskSnapshot>(*snapshot).task_monitor_status_supported);
  EXPECT_FALSE(std::get<TaskSnapshot>(*snapshot).default_working_directory.has_value());

  // Both a missing and a null after_cursor are written back as null.
  for (const char* body : {R"({"type":"subscribe_terminal","data":{"task_id":"t"}})",
                           R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":null}})"}) {
    auto m = read_body(body);
    ASSERT_TRUE(m.ok()) << body;
    // The first body gains a key on its way through, so reading and writing again doesn't keep the
    // bytes. Code that compares or signs a body must use the text as received. An unset cursor
    // also stays apart from cursor 0, which is written as a number.
    EXPECT_EQ(body_json(*m), R"({"type":"subscribe_terminal","data":{"task_id":"t","after_cursor":null}})");
  }
}

TEST(ControlMessages, BufferedDataAcceptsTheEmptyObjectUnitForm) {
  // Only a data value held before its type may spell an enumeration's
  // one-member form with {} in place of null.
  auto held = read_body(R"({"data":{"id":"d","status":{"allowed":{}}},"type":"device_status_changed"})");
  // The one-member form names the value by its key, so {"allowed":{}} gives the same status as the
  // plain string "allowed".
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(std::get<DeviceStatusChanged>(*held).status, DeviceStatus::Allowed);
  // The same data after its type is refused, so the lenient form works in one key order and not in
  // the other. The plain string is read in both orders, as the table shows for this type.
  EXPECT_FALSE(read_body(R"({"type":"device_status_changed","data":{"id":"d","status":{"allowed":{}}}})").ok());
}

TEST(ControlMessages, Directions) {
  // The three counters are filled from the whole range of types, so a type that is added or given
  // another direction shows up in a total. The switch has no default branch, which lets a compiler
  // warn when a new direction has no case.
  std::size_t phone = 0, desktop = 0, both = 0;
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    switch (message_direction(static_cast<MessageType>(i))) {
      case MessageDirection::PhoneToDesktop: ++phone; break;
      case MessageDirection::DesktopToPhone: ++desktop; break;
      case MessageDirection::Both: ++both; break;
    }
  }
  // The totals add up to 27 + 20 + 1 = 48 types. A new message raises exactly one of them, and the
  // expected number has to be raised with it.
  EXPECT_EQ(phone, 27u);
  EXPECT_EQ(desktop, 20u);
  EXPECT_EQ(both, 1u);
  EXPECT_TRUE(phone_may_send(MessageType::Heartbeat));
  EXPECT_TRUE(phone_may_send(MessageType::Acknowledge));
  EXPECT_TRUE(phone_may_send(MessageType::ApproveDevice));  // refused later as desktop-only, not as direction
  // These four carry progress, status, output and errors from the desktop. Letting a phone send
  // them would allow it to pose as their source.
  EXPECT_FALSE(phone_may_send(MessageType::AttachmentProgress));
  EXPECT_FALSE(phone_may_send(MessageType::TaskMonitorStatus));
  EXPECT_FALSE(phone_may_send(MessageType::TerminalOutput));
  EXPECT_FALSE(phone_may_send(MessageType::Error));
}

}  // namespace
}  // namespace dz::control
