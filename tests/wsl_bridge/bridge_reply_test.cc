/*
 * Covers the replies that travel from the bridge back to the daemon: which lines the reader
 * accepts, which it refuses, and that written replies read back equal. Most cases put a payload
 * text into the fixed envelope of with_payload and hand the line to read_bridge_response. The
 * reader is looser than the writer: it takes keys in any order, and arrays in place of some
 * objects. The accepting tests therefore compare several spellings of one value, and the refusal
 * list marks where the tolerance ends.
 */
#include "wsl_bridge/bridge_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dz::wsl_bridge {
namespace {

// A reply line around a payload value.
std::string with_payload(const std::string& payload) {
  // The payload goes in as raw JSON text, neither quoted nor checked, so callers can pass
  // malformed or mistyped values on purpose.
  return R"({"protocol":"tavrin-wsl-bridge/1","id":"i","ok":true,"payload":)" + payload + "}";
}

BridgePayload read_payload_of(const std::string& line) {
  auto r = read_bridge_response(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().display());
  if (!r.ok() || !r->payload) return payload::Pong{"<none>"};
  return *r->payload;
}

TEST(BridgeReplyRead, EnvelopeForms) {
  // The value that each spelling below must decode to. A missing error, an error of null and a
  // null in the fifth array place all become nullopt.
  BridgeResponse plain{"tavrin-wsl-bridge/1", "i", true, payload::Pong{"1"}, std::nullopt};
  const char* same[] = {
      R"({"protocol":"tavrin-wsl-bridge/1","id":"i","ok":true,"payload":{"type":"pong","data":{"version":"1"}}})",
      // Any order, extra keys, error null, trailing white space and CR.
      " {\"x\":{\"y\":[1,2,{}]},\"error\":null,\"payload\":{\"data\":{\"version\":\"1\"},\"type\":\"pong\"},"
      "\"ok\":true,\"id\":\"i\",\"protocol\":\"tavrin-wsl-bridge/1\"} \r",
      // Array forms of the envelope and of the payload.
      R"(["tavrin-wsl-bridge/1","i",true,["pong",{"version":"1"}],null])",
      // The type as a one-member object (object form only).
      R"({"protocol":"tavrin-wsl-bridge/1","id":"i","ok":true,"payload":{"type":{"pong":null},"data":{"version":"1"}}})",
  };
  for (const char* line : same) {
    auto r = read_bridge_response(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().display();
    EXPECT_EQ(*r, plain) << line;
  }
  // The reader does not weigh "ok" against the other fields. A failed reply without an error and a
  // successful one with both payload and error are readable, so code that uses a response has to
  // decide what such combinations mean.
  auto none = read_bridge_response(R"({"protocol":"p","id":"i","ok":false,"payload":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->payload);
  EXPECT_FALSE(none->error);
  auto both = read_bridge_response(
      R"({"protocol":"p","id":"i","ok":true,"payload":{"type":"prompt_aborted","data":{"submission_id":"s"}},"error":{"code":"c","message":"m","retryable":true}})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->error, new_bridge_failure("c", "m", true));
}

// Only the fact of refusal is checked, not the error text. Duplicates count even if the first
// value was null, so the reader has to remember that a key was seen and not just whether it holds
// a value. The array envelope needs exactly five elements, though the object form may leave out
// payload and error.
TEST(BridgeReplyRead, RefusedLines) {
  const std::string pong = R"({"type":"pong","data":{"version":"1"}})";
  // Integers must fit and be written as integers: 65536 is one too many for 16 bits,
  // 18446744073709551616 is 2^64, and 1.0 and 1e3 fail despite whole values. One unknown provider
  // name refuses the whole capabilities reply. Process records are stricter than session records:
  // the extra key "user" is refused in a process, while the limits test below reads a session with
  // an "extra" key.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "null",
      R"("text")",
      with_payload(pong) + "x",                                              // trailing text
      R"({"protocol":"p","id":"i"})",                                        // ok missing
      R"({"protocol":"p","id":"i","ok":true,"ok":true})",                    // duplicate
      R"({"protocol":"p","id":"i","ok":true,"payload":null,"payload":null})",  // duplicate after null
      R"(["p","i",true,null])",                                              // four elements
      R"(["p","i",true,null,null,null])",                                    // six elements
      R"({"protocol":"p","id":"i","ok":"true"})",
      with_payload(R"({"type":"pong"})"),                                    // data missing
      with_payload(R"({"data":{"version":"1"}})"),                           // type missing
      with_payload(R"({"type":"pong","data":null})"),
      with_payload(R"({"type":"pong","data":["1"]})"),                       // data as array
      with_payload(R"({"type":"Pong","data":{"version":"1"}})"),             // case-sensitive
      with_payload(R"({"type":"","data":{"version":"1"}})"),
      with_payload(R"({"type":"pong","data":{"version":"1"},"type":"pong"})"),
      with_payload(R"({"type":"pong","data":{"version":"1"},"data":{}})"),
      with_payload(R"([{"pong":null},{"version":"1"}])"),                    // object name in array form
      with_payload(R"(["pong"])"),
      with_payload(R"(["pong",{"version":"1"},1])"),
      with_payload(R"("pong")"),
      with_payload(R"({"type":"pong","data":{"version":"1","version":"2"}})"),
      with_payload(R"({"type":"pong","data":{}})"),
      with_payload(R"({"type":"resized","data":{"session":"s","columns":65536,"rows":1}})"),
      with_payload(R"({"type":"session_changed","data":{"session":"s","sequence":1.0,"changed":true,"running":true}})"),
      with_payload(R"({"type":"session_changed","data":{"session":"s","sequence":1e3,"changed":true,"running":true}})"),
      with_payload(R"({"type":"session_changed","data":{"session":"s","sequence":18446744073709551616,"changed":true,"running":true}})"),
      with_payload(R"({"type":"capabilities","data":{"tmux_version":"3","providers":["codex","gemini"],"max_input_bytes":1}})"),
      with_payload(R"({"type":"sessions","data":{"sessions":[{"session":"s","createdAtSeconds":1,"attachedClients":0,"workingDirectory":"/","currentCommand":"x","columns":1}]}})"),
      with_payload(R"({"type":"sessions","data":{"sessions":[null]}})"),
      with_payload(R"({"type":"managed_processes","data":{"session":"s","limited":false,"processes":[{"pid":-1,"command":"c","args":"a","stat":"S","elapsedSeconds":1,"workingDirectory":"/"}]}})"),
      with_payload(R"({"type":"managed_processes","data":{"session":"s","limited":false,"processes":[{"pid":1,"command":"c","args":"a","stat":"S","elapsedSeconds":1}]}})"),
      with_payload(R"({"type":"managed_processes","data":{"session":"s","limited":false,"processes":[{"pid":1,"command":"c","args":"a","stat":"S","elapsedSeconds":1,"workingDirectory":"/","user":"x"}]}})"),
      with_payload(R"({"type":"managed_processes","data":{"session":"s","limited":false,"processes":[[1,"c","a","S",1,"/"]]}})"),
      R"({"protocol":"p","id":"i","ok":false,"error":{"code":"c","message":"m"}})",  // retryable missing
      R"({"protocol":"p","id":"i","ok":false,"error":["c","m"]})",
      "{\"protocol\":\"p\",\"id\":\"\xc3\",\"ok\":true}",                        // invalid UTF-8
  };
  for (const std::string& line : bad) EXPECT_FALSE(read_bridge_response(line).ok()) << line;
}

// The unknown envelope key "x" is skipped at 300 levels of nesting, while 130 levels inside "data"
// are already too many. Changing how unknown values are skipped must not bring the limit to them.
TEST(BridgeReplyRead, NestingLimitAppliesOnlyToReadValues) {
  std::string deep_skipped = R"({"protocol":"p","id":"i","ok":true,"x":)" + std::string(300, '[') +
                             std::string(300, ']') + "}";
  EXPECT_TRUE(read_bridge_response(deep_skipped).ok());
  // Held "data" is read as a value, so its depth counts.
  std::string deep_held = with_payload(R"({"data":{"version":"1","x":)" + std::string(130, '[') +
                                       std::string(130, ']') + R"(},"type":"pong"})");
  // The order of the keys matters in this line: "data" stands before "type", so it has to be kept
  // until the kind is known.
  EXPECT_FALSE(read_bridge_response(deep_held).ok());
}

TEST(BridgeReplyRead, DataFirstAndArrayFormsDecodeAlike) {
  // The third process is in array form, where parentPid holds the second place and has to be given
  // as null when there is no parent: 9, null, "e" and so on. The first process, an object, simply
  // leaves the key out. Both must end as an empty parent_pid.
  const std::string data =
      R"({"session":"s","processes":[{"pid":7,"command":"c","args":"c -x","stat":"S","elapsedSeconds":3,"workingDirectory":"/w"},{"pid":8,"parentPid":7,"command":"d","args":"d","stat":"R","elapsedSeconds":0,"workingDirectory":"/w"},[9,null,"e","e","Z",1,"/"]],"limited":true})";
  BridgePayload a = read_payload_of(with_payload(R"({"type":"managed_processes","data":)" + data + "}"));
  BridgePayload b = read_payload_of(with_payload(R"({"data":)" + data + R"(,"type":"managed_processes"})"));
  BridgePayload c = read_payload_of(with_payload(R"(["managed_processes",)" + data + "]"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  const auto* p = std::get_if<payload::ManagedProcesses>(&a);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->processes.size(), 3u);
  EXPECT_FALSE(p->processes[0].parent_pid);
  EXPECT_EQ(p->processes[1].parent_pid, 7u);
  EXPECT_FALSE(p->processes[2].parent_pid);
  EXPECT_TRUE(p->limited);
}

// The accepting side of the range checks in RefusedLines: 65535 for columns, 2^64 - 1 for the
// sequence and 4294967295, which is 2^32 - 1, for attached clients. Zero rows and an empty
// provider list are valid, and the creation time is signed, so -5 is kept. std::get throws if the
// reply decoded to another kind.
TEST(BridgeReplyRead, WidthsAtTheirLimits) {
  BridgePayload r = read_payload_of(with_payload(R"({"type":"resized","data":{"session":"s","columns":65535,"rows":0}})"));
  EXPECT_EQ(std::get<payload::Resized>(r).columns, 65535);
  BridgePayload s = read_payload_of(with_payload(
      R"({"type":"session_changed","data":{"session":"s","sequence":18446744073709551615,"changed":false,"running":true}})"));
  EXPECT_EQ(std::get<payload::SessionChanged>(s).sequence, 18446744073709551615ULL);
  BridgePayload c = read_payload_of(with_payload(
      R"({"type":"capabilities","data":{"tmux_version":"3","providers":[],"max_input_bytes":0}})"));
  EXPECT_TRUE(std::get<payload::Capabilities>(c).providers.empty());
  BridgePayload sess = read_payload_of(with_payload(
      R"({"type":"sessions","data":{"sessions":[{"extra":1,"session":"s","createdAtSeconds":-5,"attachedClients":4294967295,"workingDirectory":"/","currentCommand":"x","columns":1,"rows":2}]}})"));
  EXPECT_EQ(std::get<payload::Sessions>(sess).sessions.at(0).created_at_seconds, -5);
}

// What the bridge writes, the daemon reads back unchanged, for every kind.
TEST(BridgeReplyWrite, RoundTripsEveryPayload) {
  // One sample for each kind, in the order of the alternatives in BridgePayload. The size check
  // and the index check below stop the test when a kind is added without a sample or put in the
  // wrong place.
  const std::vector<BridgePayload> all = {
      payload::Pong{"1.0.52"},
      payload::Capabilities{"tmux 3.3a",
                            {AgentProvider::Codex, AgentProvider::Claude, AgentProvider::Kimi, AgentProvider::Qwen},
                            262144},
      payload::HomeDirectory{"/home/u"},
      payload::Sessions{{BridgeSession{"s", 1700000000, 1, "/w", "bash", 80, 24}}},
      payload::SessionState{"s", true, true, false},
      payload::Screen{"s", true, "line\n\"q\"\x1b[0m"},
      payload::Scrollback{"s", false, "x", 1, true},
      payload::ManagedProcesses{"s",
                                {BridgeManagedProcess{1, std::nullopt, "c", "c a", "S", 5, "/"},
                                 BridgeManagedProcess{2, 1, "d", "d", "R", 0, "/w"}},
                                false},
      payload::SessionChanged{"s", 18446744073709551615ULL, true, true},
      payload::InputAccepted{"s", true},
      payload::Resized{"s", 120, 40},
      payload::PromptPrepared{"p", "s"},
      payload::PromptSubmitted{"p", "s"},
      payload::PromptAborted{"p"},
      payload::AttachmentStageReady{"a", 524288},
      payload::AttachmentStageProgress{"a", 3, 1572864},
      payload::AttachmentStored{"a", "/home/u/x.png", 12},
      payload::AttachmentStageAborted{"a"},
      payload::Detached{"s", 2},
  };
  ASSERT_EQ(all.size(), kBridgePayloadNames.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    BridgeResponse resp{"tavrin-wsl-bridge/1", "id-" + std::to_string(i), true, all[i], std::nullopt};
    std::string line;
    write_bridge_response_json(resp, line);
    // Replies are separated by line feeds, so none may appear within one. The Screen sample has a
    // line feed in its text and passes only because the writer escapes it; the writer adds no line
    // end of its own either.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = read_bridge_response(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().display();
    EXPECT_EQ(*back, resp) << line;
  }
  std::string refusal;
  // An absent payload leaves no "payload" key at all, unlike the resume command of a request,
  // which is written as null.
  write_bridge_response_json(
      BridgeResponse{"tavrin-wsl-bridge/1", "i", false, std::nullopt, new_bridge_failure("c", "m", false)}, refusal);
  EXPECT_EQ(refusal,
            R"({"protocol":"tavrin-wsl-bridge/1","id":"i","ok":false,"error":{"code":"c","message":"m","retryable":false}})");
}

}  // namespace
}  // namespace dz::wsl_bridge
