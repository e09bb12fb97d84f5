/*
 * Pins the JSON text that carries commands from the daemon to the bridge, in both directions. The
 * write tests compare whole lines with literals, so a change in key order, spacing or the
 * treatment of absent values fails here. The read tests give the parser lines made by the writer
 * as well as hand-made good and bad ones, and the round trip ties the two sides together. The last
 * test covers getting the id out of a request that could not be read as a whole.
 */
#include "wsl_bridge/bridge_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/random.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::wsl_bridge {
namespace {

// The default id is the one spelled out in kHead, so a test that leaves it alone has to write down
// only the command part of the line.
std::string json_of(const BridgeCommand& c, std::string id = "I") {
  std::string out;
  write_bridge_request_json(BridgeRequest{std::string(kBridgeProtocol), std::move(id), c}, out);
  return out;
}

// The protocol name is a literal here, not kBridgeProtocol, so changing the constant fails the
// byte comparison. The text stops inside the request object: kHead + {"type":"ping"} still needs a
// final "}".
const std::string kHead = R"({"protocol":"tavrin-wsl-bridge/1","id":"I","command":)";

// Only the resume command and the permission mode vary, because they decide how the spec object
// ends; the other values are repeated in the expected strings.
TaskSpec spec(std::optional<std::string> resume, CodexPermissionMode mode) {
  return TaskSpec{"codex-app", AgentProvider::Codex, "app", "/home/u/app", std::move(resume), mode};
}

TEST(BridgeCommandWrite, ByteExactForms) {
  struct Case {
    BridgeCommand command;
    std::string command_json;
  };
  // Some numbers sit at the top of their range: 18446744073709551615 is 2^64 - 1 and must come out
  // as plain digits, with no exponent or rounding, and 255 is the largest key delay the reader
  // takes back.
  const std::vector<Case> cases = {
      // Commands without data have no "data" key at all.
      {command::Ping{}, R"({"type":"ping"})"},
      {command::Capabilities{}, R"({"type":"capabilities"})"},
      {command::GetHomeDirectory{}, R"({"type":"get_home_directory"})"},
      {command::ListSessions{}, R"({"type":"list_sessions"})"},
      {command::Resize{"S", 120, 40}, R"({"type":"resize","data":{"session":"S","columns":120,"rows":40}})"},
      // No resume command: null; "inherit": key left out.
      {command::StartSession{spec(std::nullopt, CodexPermissionMode::Inherit)},
       R"({"type":"start_session","data":{"spec":{"session":"codex-app","provider":"codex","projectName":"app","workingDirectory":"/home/u/app","resumeCommand":null}}})"},
      // Full access is written last.
      {command::StartSession{spec("codex resume --last", CodexPermissionMode::FullAccess)},
       R"({"type":"start_session","data":{"spec":{"session":"codex-app","provider":"codex","projectName":"app","workingDirectory":"/home/u/app","resumeCommand":"codex resume --last","codexPermissionMode":"full-access"}}})"},
      {command::SendText{"S", "hi", false, true, 0},
       R"({"type":"send_text","data":{"session":"S","text":"hi","submit":false,"bracketed_paste":true,"key_delay_ms":0}})"},
      {command::PreparePrompt{"sub", "S", {}, "p"},
       R"({"type":"prepare_prompt","data":{"submission_id":"sub","session":"S","codex_image_attachment_ids":[],"prompt":"p"}})"},
      {command::WaitForChange{"S", 18446744073709551615ULL, 65535},
       R"({"type":"wait_for_change","data":{"session":"S","after_sequence":18446744073709551615,"wait_ms":65535}})"},
      // Line feeds and quotes stay escaped, so the request is one line.
      {command::SendText{"S", "a\n\"b\"\\", true, false, 255},
       R"({"type":"send_text","data":{"session":"S","text":"a\n\"b\"\\","submit":true,"bracketed_paste":false,"key_delay_ms":255}})"},
      {command::SendKey{"S", "ctrl_c"}, R"({"type":"send_key","data":{"session":"S","key":"ctrl_c"}})"},
      {command::WriteAttachmentStage{"A", 7, "AAE"},
       R"({"type":"write_attachment_stage","data":{"attachment_id":"A","chunk_index":7,"payload_base64":"AAE"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(c.command), kHead + c.command_json + "}") << command_name(c.command);
  }
}

// In the 8-4-4-4-12 text form of a UUID, hyphens stand at positions 8 and 13, so position 14 is
// the version digit; '4' marks a random UUID.
TEST(BridgeCommandWrite, NewRequestsCarryProtocolAndFreshIds) {
  BridgeRequest a = new_bridge_request(command::Ping{});
  BridgeRequest b = new_bridge_request(command::Ping{});
  EXPECT_EQ(a.protocol, "tavrin-wsl-bridge/1");
  EXPECT_TRUE(is_uuid_text(a.id));
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
}

// Every command written by the daemon reads back identically on the bridge.
TEST(BridgeCommandRead, RoundTripsEveryCommand) {
  // Samples stand in the order of the alternatives in BridgeCommand, which the index check in the
  // loop relies on. A new command needs its sample at the matching place.
  const std::vector<BridgeCommand> all = {
      command::Ping{},
      command::Capabilities{},
      command::GetHomeDirectory{},
      command::ListSessions{},
      command::HasSession{"s"},
      command::StartSession{spec("codex resume --all", CodexPermissionMode::FullAccess)},
      command::StopSession{"s"},
      command::CaptureScreen{"s", 160},
      command::CaptureScrollback{"s", 5000},
      command::ManagedProcessTree{"s", 80},
      command::WaitForChange{"s", 42, 5000},
      command::SendText{"s", "日本語\t\x01", true, true, 3},
      command::SendKey{"s", "enter"},
      command::Resize{"s", 65535, 1},
      command::PreparePrompt{"id", "s", {"a", "b"}, "look"},
      command::CommitPrompt{"id", "s"},
      command::AbortPrompt{"id"},
      command::BeginAttachmentStage{"a", "attachment-a.png", 12, "ab"},
      command::WriteAttachmentStage{"a", 65535, "AA"},
      command::CommitAttachmentStage{"a"},
      command::AbortAttachmentStage{"a"},
      command::Detach{"s"},
  };
  ASSERT_EQ(all.size(), kBridgeCommandNames.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // index() is the position of the alternative in the variant, so a sample that is out of order
    // or listed twice stops the test here.
    ASSERT_EQ(all[i].index(), i);
    BridgeRequest req = new_bridge_request(all[i]);
    std::string line;
    write_bridge_request_json(req, line);
    auto back = read_bridge_request(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().display();
    // Compares the whole request, so the protocol and the generated id have to survive as well as
    // the command.
    EXPECT_EQ(*back, req) << line;
  }
}

// "data" comes before the "type" that says how to decode it, so the reader has to cope with not
// knowing the kind yet. Unknown keys are passed over both beside the command and inside its data.
// The protocol "p" is handed back as it stands: reading does not compare it with kBridgeProtocol.
TEST(BridgeCommandRead, AcceptsDataBeforeTypeAndUnknownKeys) {
  auto r = read_bridge_request(
      R"( {"extra":[1,{"x":2}],"command":{"data":{"session":"s","lines":3,"more":true},"type":"capture_screen"},"id":"i","protocol":"p"} )");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->protocol, "p");
  EXPECT_EQ(r->command, BridgeCommand(command::CaptureScreen{"s", 3}));
  // The writer leaves "data" out for ping, but an explicit null is accepted too.
  auto n = read_bridge_request(R"({"protocol":"p","id":"i","command":{"type":"ping","data":null}})");
  ASSERT_TRUE(n.ok());
}

// The numeric cases are one step outside what fits: 65536 lines for a 16-bit field and 256 for an
// 8-bit delay. 1.0 is refused although its value is whole, since an integer must be written
// without a fraction.
TEST(BridgeCommandRead, RefusesMalformedRequests) {
  const char* bad[] = {
      "",
      "[]",
      R"({"protocol":"p","id":"i"})",                                             // no command
      R"({"protocol":"p","id":"i","id":"j","command":{"type":"ping"}})",          // duplicate key
      R"({"protocol":"p","id":"i","command":{"type":"ping","type":"ping"}})",     // duplicate type
      R"({"protocol":"p","id":"i","command":{"type":"Ping"}})",                   // names are exact
      R"({"protocol":"p","id":"i","command":{"type":"has_session"}})",            // data missing
      R"({"protocol":"p","id":"i","command":{"type":"has_session","data":["s"]}})",  // data as array
      R"({"protocol":"p","id":"i","command":{"type":"capture_screen","data":{"session":"s","lines":65536}}})",
      R"({"protocol":"p","id":"i","command":{"type":"send_text","data":{"session":"s","text":"t","submit":false,"bracketed_paste":false,"key_delay_ms":256}}})",
      R"({"protocol":"p","id":"i","command":{"type":"wait_for_change","data":{"session":"s","after_sequence":1.0,"wait_ms":1}}})",
      R"({"protocol":"p","id":"i","command":{"type":"ping"}} x)",                 // trailing text
      "{\"protocol\":\"p\",\"id\":\"\xff\",\"command\":{\"type\":\"ping\"}}",     // invalid UTF-8
  };
  for (const char* line : bad) EXPECT_FALSE(read_bridge_request(line).ok()) << line;
}

// The id is found even when the command is unknown or the text breaks off after it. An id that is
// not a string, or text that is not JSON, gives an empty string and not an error.
TEST(BridgeCommandRead, SalvagesTheIdOfARefusedRequest) {
  EXPECT_EQ(salvage_request_id(R"({"protocol":"p","id":"abc","command":{"type":"nope"}})"), "abc");
  EXPECT_EQ(salvage_request_id(R"({"id":"abc","command":{)"), "abc");
  EXPECT_EQ(salvage_request_id(R"({"id":7})"), "");
  EXPECT_EQ(salvage_request_id("not json"), "");
}

}  // namespace
}  // namespace dz::wsl_bridge
