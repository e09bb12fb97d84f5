/*
 * Checks how control envelopes are read from and written to JSON. The framing tests pass a bare
 * message body through read_body, which wraps it in a fixed envelope, so they exercise the same
 * parse_control_envelope as the whole-envelope tests. The writing tests build an envelope with
 * new_control_envelope, compare the JSON text and parse it back. The accept and refuse tables pin
 * down key order, array forms, duplicates, number forms, trailing bytes and nesting depth.
 */
#include "control/control_envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace dz::control {
namespace {

// The body is spliced in as raw JSON text, so a case can be malformed or of the wrong kind. The
// envelope around it is constant and acceptable, so an empty result means that the body was
// refused; the parser's error text is dropped.
std::optional<ControlMessage> read_body(std::string_view body) {
  std::string doc = R"({"protocol":"tavrin-e2ee/1","messageId":"m","sentAtMs":1,"body":)" + std::string(body) + "}";
  auto e = parse_control_envelope(doc);
  if (!e) return std::nullopt;
  return std::move(e->body);
}

TEST(ControlMessageFraming, HeartbeatForms) {
  struct Case {
    const char* input;
    bool ok;
  };
  // Null data counts the same as no data, in either key order. With "data" first, the parser meets
  // the value before it knows the type, so those orders have their own cases. The array form needs
  // exactly two elements, even for a heartbeat, and a repeated key is refused even when both
  // values are equal.
  const Case cases[] = {
      {R"({"type":"heartbeat"})", true},
      {R"({"type":"heartbeat","data":null})", true},
      {R"({"data":null,"type":"heartbeat"})", true},
      {R"(["heartbeat",null])", true},
      {R"({"type":{"heartbeat":null}})", true},
      {R"({"x":[1,{"y":2}],"type":"heartbeat","z":3})", true},
      {R"({"type":"heartbeat","data":{}})", false},
      {R"({"data":{},"type":"heartbeat"})", false},
      {R"(["heartbeat"])", false},
      {R"([])", false},
      {R"(["heartbeat",null,null])", false},
      {R"([{"heartbeat":null},null])", false},  // one-member type form only in objects
      {R"({"type":"Heartbeat"})", false},
      {R"({"type":"heartbeat","type":"heartbeat"})", false},
      {R"({"type":"heartbeat","data":null,"data":null})", false},
      {R"({"data":null,"data":null,"type":"heartbeat"})", false},
      {R"({"data":null})", false},
      {R"({})", false},
      {R"("heartbeat")", false},
  };
  for (const Case& c : cases) {
    auto m = read_body(c.input);
    EXPECT_EQ(m.has_value(), c.ok) << c.input;
    // EXPECT_EQ does not stop the loop, so an unexpected refusal still gets here and m must be
    // tested before it is dereferenced.
    if (m && c.ok) {
      EXPECT_EQ(message_type(*m), MessageType::Heartbeat) << c.input;
    }
  }
}

TEST(ControlMessageFraming, DataRequiredForTypesWithData) {
  EXPECT_FALSE(read_body(R"({"type":"acknowledge"})"));
  EXPECT_FALSE(read_body(R"({"type":"acknowledge","data":null})"));
  EXPECT_FALSE(read_body(R"({"type":"acknowledge","data":[]})"));
  EXPECT_FALSE(read_body(R"({"type":"nonexistent","data":{}})"));
}

TEST(ControlEnvelope, HeartbeatIsWrittenByteExactly) {
  ControlEnvelope e = new_control_envelope(Heartbeat{});
  // A fixed time makes the output predictable; the random id is taken from the envelope itself
  // below.
  e.sent_at_ms = 1700000000000;
  std::string out;
  ASSERT_TRUE(write_control_envelope_json(e, out).ok());
  EXPECT_EQ(out, R"({"protocol":"tavrin-e2ee/1","messageId":")" + e.message_id +
                     R"(","sentAtMs":1700000000000,"body":{"type":"heartbeat"}})");
  // 96 fixed bytes plus a 36-character id. The comparison above copies the id, so it would not
  // notice one of another length.
  EXPECT_EQ(out.size(), 132u);
  auto back = parse_control_envelope(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->message_id, e.message_id);
  EXPECT_EQ(back->sent_at_ms, e.sent_at_ms);
}

TEST(ControlEnvelope, MessageIdIsUuidV4) {
  // Ids differ from call to call, and a wrong digit could match by luck in a single draw.
  for (int i = 0; i < 50; ++i) {
    std::string id = new_control_envelope(Heartbeat{}).message_id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
}

TEST(ControlEnvelope, ReadingRules) {
  const std::string body = R"({"type":"heartbeat"})";
  struct Case {
    const char* comment;
    // A std::string keeps its length, so the "trailing nul" case really carries the NUL; a C
    // string would end before it and look like a good envelope.
    std::string input;
    bool ok;
  };
  // The protocol name and the id's form are not checked in reading: "p" and "m" pass. Time must be
  // a plain integer: -1 passes, while -0, 1.0 and 1e3 do not, and 9223372036854775808 is one above
  // the largest signed 64-bit value.
  const Case cases[] = {
      {"reverse order", R"({"body":)" + body + R"(,"sentAtMs":-1,"messageId":"m","protocol":"p"})", true},
      {"array form", R"(["p","m",5,)" + body + "]", true},
      {"array of three", R"(["p","m",5])", false},
      {"array of five", R"(["p","m",5,)" + body + ",1]", false},
      {"extra key, deep", R"({"protocol":"p","x":)" + std::string(500, '[') + std::string(500, ']') +
                              R"(,"messageId":"m","sentAtMs":1,"body":)" + body + "}",
       true},
      {"duplicate messageId", R"({"protocol":"p","messageId":"m","messageId":"m","sentAtMs":1,"body":)" + body + "}",
       false},
      {"missing body", R"({"protocol":"p","messageId":"m","sentAtMs":1})", false},
      {"float time", R"({"protocol":"p","messageId":"m","sentAtMs":1.0,"body":)" + body + "}", false},
      {"exp time", R"({"protocol":"p","messageId":"m","sentAtMs":1e3,"body":)" + body + "}", false},
      {"minus zero", R"({"protocol":"p","messageId":"m","sentAtMs":-0,"body":)" + body + "}", false},
      {"too large", R"({"protocol":"p","messageId":"m","sentAtMs":9223372036854775808,"body":)" + body + "}", false},
      {"trailing ws", R"(["p","m",5,)" + body + "] \t\r\n", true},
      {"trailing letter", R"(["p","m",5,)" + body + "]x", false},
      {"second envelope", R"(["p","m",5,)" + body + "]" + R"(["p","m",5,)" + body + "]", false},
      {"trailing nul", R"(["p","m",5,)" + body + "]" + std::string(1, '\0'), false},
      {"bom", "\xef\xbb\xbf" R"(["p","m",5,)" + body + "]", false},
      {"empty", "", false},
      {"whitespace only", "  \n", false},
      {"not an object", "42", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_control_envelope(c.input).ok(), c.ok) << c.comment;
}

TEST(ControlEnvelope, DepthCountsFromEnvelopeExceptWhenSkipped) {
  // Envelope (1) > body (2) > held data (3..): a held "data" opening level 128 fails.
  auto with_held_data = [](int extra_levels) {
    std::string data = std::string(static_cast<std::size_t>(extra_levels), '[') +
                       std::string(static_cast<std::size_t>(extra_levels), ']');
    // "data" stands before "type" so that it has to be held. With n arrays the deepest level is n
    // + 2: 125 reaches 127, 126 reaches 128.
    return R"({"protocol":"p","messageId":"m","sentAtMs":1,"body":{"data":)" + data + R"(,"type":"acknowledge"}})";
  };
  // 125 levels of data stay within 127 and fail only because arrays are not acknowledge data.
  auto ok_depth = parse_control_envelope(with_held_data(125));
  ASSERT_FALSE(ok_depth.ok());
  // Both inputs are refused, so the error text is what tells the depth limit from a wrong data
  // shape.
  EXPECT_EQ(ok_depth.error().what.find("recursion"), std::string::npos);
  auto too_deep = parse_control_envelope(with_held_data(126));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().what.find("recursion"), std::string::npos);
  // The same value under an unknown key is skipped without the limit.
  std::string skipped = R"({"protocol":"p","messageId":"m","sentAtMs":1,"body":{"type":"heartbeat","z":)" +
                        std::string(1000, '[') + std::string(1000, ']') + "}}";
  EXPECT_TRUE(parse_control_envelope(skipped).ok());
}

TEST(ControlEnvelope, ResumeGrantIsTheDataItself) {
  ControlEnvelope e = new_control_envelope(ResumeCredentialGranted{ResumeCredentialGrant{"dev", "cred", 42}});
  std::string out;
  ASSERT_TRUE(write_control_envelope_json(e, out).ok());
  // The grant's fields sit directly under "data", with no "grant" object around them, although the
  // C++ type has such a member.
  EXPECT_NE(out.find(R"("body":{"type":"resume_credential_granted","data":{"deviceId":"dev","credential":"cred","expiresAtMs":42}})"),
            std::string::npos);
  auto back = parse_control_envelope(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<ResumeCredentialGranted>(back->body).grant.expires_at_ms, 42);
  // The grant refuses keys it does not define.
  EXPECT_FALSE(read_body(R"({"type":"resume_credential_granted","data":{"deviceId":"d","credential":"c","expiresAtMs":1,"x":1}})"));
  // The grant can also come as an array, its three values given by position, and can be held until
  // the type is read.
  EXPECT_TRUE(read_body(R"({"data":["d","c",1],"type":"resume_credential_granted"})"));
}

}  // namespace
}  // namespace dz::control
