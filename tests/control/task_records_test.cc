/*
 * Pins the JSON form of task specs, managed tasks, resume credential grants and their
 * enumerations. Values are written and read back to show that both directions agree, and
 * handwritten JSON then fixes which fields may be missing, null or unknown. Specs and tasks can be
 * read from an object or from an array in field order.
 */
#include "control/task_records.h"

#include <gtest/gtest.h>

#include "platform/random.h"

namespace dz {
namespace {

std::optional<TaskSpec> read_spec(std::string_view input) {
  json::Reader r(input);
  auto s = read_task_spec_json(r);
  // Both steps must succeed: a readable spec still gives nullopt when finish reports failure.
  if (!s || !r.finish()) return std::nullopt;
  return *s;
}

TEST(TaskSpecJson, WritesOptionalFieldsAsDeclared) {
  TaskSpec s{"s", AgentProvider::Codex, "p", "/w", std::nullopt, CodexPermissionMode::Inherit};
  // The two optional fields differ: a missing resume command is written as null, while the Inherit
  // mode leaves its key out.
  EXPECT_EQ(task_spec_to_json(s),
            R"({"session":"s","provider":"codex","projectName":"p","workingDirectory":"/w","resumeCommand":null})");
  s.resume_command = "codex resume --last";
  s.codex_permission_mode = CodexPermissionMode::FullAccess;
  EXPECT_EQ(task_spec_to_json(s),
            R"({"session":"s","provider":"codex","projectName":"p","workingDirectory":"/w","resumeCommand":"codex resume --last","codexPermissionMode":"full-access"})");
  EXPECT_EQ(read_spec(task_spec_to_json(s)), s);
}

TEST(TaskSpecJson, ReadingRules) {
  struct Case {
    const char* input;
    bool ok;
  };
  // Both optional keys may be missing from an object, but null is accepted just for resumeCommand.
  // In an array the resume command needs its place, if only as null, and the mode at the end may
  // be left off: 5 or 6 elements pass, 4 or 7 fail.
  const Case cases[] = {
      {R"({"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w"})", true},
      {R"({"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","resumeCommand":null})", true},
      {R"({"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","codexPermissionMode":null})", false},
      {R"({"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w","note":"x"})", true},
      {R"({"session":"s","provider":"Qwen","projectName":"p","workingDirectory":"/w"})", false},
      {R"({"session":"s","provider":"qwen","projectName":"p"})", false},
      {R"(["s","codex","p","/w",null])", true},
      {R"(["s","codex","p","/w",null,"full-access"])", true},
      {R"(["s","codex","p","/w"])", false},
      {R"(["s","codex","p","/w",null,"inherit",1])", false},
      {R"("s")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_spec(c.input).has_value(), c.ok) << c.input;
  auto s = read_spec(R"({"session":"s","provider":"qwen","projectName":"p","workingDirectory":"/w"})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->resume_command);
  EXPECT_EQ(s->codex_permission_mode, CodexPermissionMode::Inherit);
}

TEST(ManagedTaskJson, RoundTripAndRequiredFields) {
  ManagedTask t = new_managed_task(TaskSpec{"s", AgentProvider::Kimi, "p", "/w", std::nullopt, {}});
  EXPECT_EQ(t.status, TaskStatus::Starting);
  // The clock value can't be known here, so the two times are compared with each other.
  EXPECT_EQ(t.created_at_ms, t.updated_at_ms);
  EXPECT_TRUE(t.detail.empty());
  EXPECT_NE(t.id, new_managed_task(t.spec).id);
  EXPECT_TRUE(is_uuid_text(t.id));
  // In the 8-4-4-4-12 layout the version digit follows 8 + 1 + 4 + 1 = 14 characters, and 4 marks
  // a random UUID.
  EXPECT_EQ(t.id[14], '4');

  std::string j = managed_task_to_json(t);
  json::Reader r(j);
  auto back = read_managed_task_json(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);

  const std::string spec = R"({"session":"s","provider":"kimi","projectName":"p","workingDirectory":"/w"})";
  auto read = [](const std::string& input) {
    json::Reader rr(input);
    return read_managed_task_json(rr).ok();
  };
  // The detail key is required even though its text may be empty, as the next case shows. Times
  // are signed whole numbers: -1 is read, 1.5 is refused.
  EXPECT_FALSE(read(R"({"id":"i","spec":)" + spec + R"(,"status":"running","createdAtMs":1,"updatedAtMs":2})"));
  EXPECT_TRUE(read(R"({"id":"i","spec":)" + spec + R"(,"status":"running","detail":"","createdAtMs":-1,"updatedAtMs":2})"));
  EXPECT_FALSE(read(R"({"id":"i","spec":)" + spec + R"(,"status":"running","detail":"","createdAtMs":1.5,"updatedAtMs":2})"));
  // A status may also be an object with the name as its one key and null as the value.
  EXPECT_TRUE(read(R"(["i",)" + spec + R"(,{"stopped":null},"",1,2])"));
}

TEST(ResumeCredentialGrantJson, RefusesUnknownKeys) {
  auto read = [](std::string_view input) {
    json::Reader r(input);
    return read_resume_credential_grant_json(r).ok();
  };
  EXPECT_TRUE(read(R"({"deviceId":"d","credential":"c","expiresAtMs":1})"));
  // Stricter than a task spec, where an unknown key such as note is ignored.
  EXPECT_FALSE(read(R"({"deviceId":"d","credential":"c","expiresAtMs":1,"x":1})"));
  EXPECT_FALSE(read(R"(["d","c"])"));
}

TEST(Enumerations, WireTextsAndParsing) {
  // A task that is stopping still counts as active until it has stopped or failed.
  EXPECT_TRUE(is_active(TaskStatus::Stopping));
  EXPECT_FALSE(is_active(TaskStatus::Failed));
  EXPECT_TRUE(parse_codex_permission_mode("full-access").ok());
  for (const char* bad : {"Inherit", "full_access", "", " inherit", "FULL-ACCESS"}) {
    auto r = parse_codex_permission_mode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message is the same for each bad text and doesn't repeat the input.
    EXPECT_EQ(r.error().display(), "invalid Codex permission mode");
  }
  // The bound is the size of the name table, so a status added there is checked without a change
  // here.
  for (std::size_t i = 0; i < kTaskStatusNames.size(); ++i) {
    std::string out;
    json::Writer(out).string(wire_name(static_cast<TaskStatus>(i)));
    json::Reader r(out);
    auto v = read_task_status(r);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(static_cast<std::size_t>(*v), i);
  }
}

}  // namespace
}  // namespace dz
