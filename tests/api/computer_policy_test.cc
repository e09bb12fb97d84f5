/*
 * Drives the Codex permission endpoint through a real HTTP server on loopback and checks both its
 * answers and the effect on tasks launched later. Every test builds its own ApiWorld, so the
 * policy starts from that world's options and not from what an earlier test stored. Within a test
 * the order of requests matters, because an accepted POST changes what the following GETs return.
 */
#include "api/computer_policy.h"

#include <gtest/gtest.h>

#include "api/api_test_world.h"

namespace dz::api {
namespace {

constexpr const char* kPath = "/v1/computer-policy/codex-permission";
// Bodies are compared as whole strings, so key order and spacing are part of what is checked.
constexpr const char* kInherit = R"({"ok":true,"codexPermissionMode":"inherit"})";
constexpr const char* kFull = R"({"ok":true,"codexPermissionMode":"full-access"})";

TEST(CodexPolicy, SetThenGetAndLaterLaunchesSeeIt) {
  // ControlledRuntime lets every start succeed by default, so the launches below need no real task
  // runtime.
  test::ApiWorld world({.runtime = std::make_shared<test::ControlledRuntime>()});
  auto c = world.client();
  // Pins the starting value, so the full-access answers further down can only come from the POST.
  EXPECT_EQ(c->request("GET", kPath).body, kInherit);
  auto set = c->request("POST", kPath, test::json_headers(), R"({"codexPermissionMode":"full-access"})");
  EXPECT_EQ(set.status, 200u);
  EXPECT_EQ(set.body, kFull);
  EXPECT_EQ(c->request("GET", kPath).body, kFull);
  // Storing the value the policy already has changes nothing.
  EXPECT_EQ(c->request("POST", kPath, test::json_headers(), R"({"codexPermissionMode":"full-access"})").body, kFull);

  // No provider is sent: the list below shows that this means codex, with the session "codex-app"
  // built from the provider and the last part of "/w/app".
  auto started = c->request("POST", "/v1/tasks/start", test::json_headers(), R"({"cwd":"/w/app"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto claude = c->request("POST", "/v1/tasks/start", test::json_headers(), R"({"cwd":"/w/app","provider":"claude"})");
  ASSERT_EQ(claude.status, 202u) << claude.body;
  auto list = c->request("GET", "/v1/tasks");
  // Applied to Codex tasks only.
  EXPECT_NE(list.body.find(R"("session":"codex-app","provider":"codex","projectName":"app",)"
                           R"("workingDirectory":"/w/app","resumeCommand":null,"codexPermissionMode":"full-access"})"),
            std::string::npos)
      << list.body;
  // The closing brace directly after null proves that the permission key is absent here, not
  // merely set to inherit.
  EXPECT_NE(list.body.find(R"("session":"claude-app","provider":"claude","projectName":"app",)"
                           R"("workingDirectory":"/w/app","resumeCommand":null})"),
            std::string::npos)
      << list.body;
}

TEST(CodexPolicy, StartsFromTheCommandLineValue) {
  test::ApiWorld world({.policy = CodexPermissionMode::FullAccess});
  EXPECT_EQ(world.client()->request("GET", kPath).body, kFull);
}

TEST(CodexPolicy, RefusedBodiesLeaveThePolicyAlone) {
  test::ApiWorld world;
  auto c = world.client();
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* comment;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string starts_with;
  };
  // The statuses separate the stages: 415 for the content type, 400 for text that is not JSON, 422
  // for JSON of the wrong shape. In the duplicate row the second value is full-access, so a reader
  // that kept the last one would be noticed.
  const Case cases[] = {
      {"other letter case", test::json_headers(), R"({"codexPermissionMode":"Full-Access"})", 422,
       deserialize + "unknown variant `Full-Access`"},
      {"a second key", test::json_headers(), R"({"codexPermissionMode":"full-access","x":1})", 422,
       deserialize + "unknown field `x`, expected `codexPermissionMode`"},
      {"duplicate key", test::json_headers(), R"({"codexPermissionMode":"inherit","codexPermissionMode":"full-access"})",
       422, deserialize + "duplicate field `codexPermissionMode`"},
      {"missing key", test::json_headers(), "{}", 422, deserialize + "missing field `codexPermissionMode`"},
      {"not a string", test::json_headers(), R"({"codexPermissionMode":true})", 422, deserialize + "invalid type"},
      {"a bare string", test::json_headers(), R"("full-access")", 422,
       deserialize + "invalid type: string, expected struct SetPolicyRequest at line 1 column 1"},
      {"no content type", {}, R"({"codexPermissionMode":"full-access"})", 415, "Expected"},
      {"text/plain", {{"content-type", "text/plain"}}, R"({"codexPermissionMode":"full-access"})", 415, "Expected"},
      {"malformed", test::json_headers(), R"({"codexPermissionMode":)", 400,
       "Failed to parse the request body as JSON: "},
  };
  for (const Case& k : cases) {
    auto r = c->request("POST", kPath, k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.comment;
    // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(r.body.rfind(k.starts_with, 0), 0u) << k.comment << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << k.comment;
  }
  // Has to run before the array POST below, which does change the policy.
  EXPECT_EQ(c->request("GET", kPath).body, kInherit);
  // The one-element array form is the record too.
  EXPECT_EQ(c->request("POST", kPath, test::json_headers(), R"(["full-access"])").body, kFull);
}

TEST(CodexPolicy, BothMethodsNeedTheToken) {
  // Parentheses matter: braces would build a two-character string instead of 32 times 'k'.
  const std::string token(32, 'k');
  test::ApiWorld world({.token = token});
  auto c = world.client();
  EXPECT_EQ(c->request("GET", kPath).status, 401u);
  EXPECT_EQ(c->request("POST", kPath, test::json_headers(), R"({"codexPermissionMode":"full-access"})").status, 401u);
  // Also shows that the POST refused with 401 stored nothing.
  EXPECT_EQ(c->request("GET", kPath, {{"x-tavrin-local-token", token}}).body, kInherit);
  // Carries the token, so the 405 is about the method and not about a missing credential.
  auto other = c->request("DELETE", kPath, {{"x-tavrin-local-token", token}});
  EXPECT_EQ(other.status, 405u);
  EXPECT_EQ(other.header("allow"), "GET,POST,HEAD");
}

}  // namespace
}  // namespace dz::api
