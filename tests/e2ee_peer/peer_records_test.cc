/*
 * Checks the small helpers that read peer records and replies: which strings pass as request and
 * task ids, which resume commands yield a Codex thread id, and what request id a reply reports. No
 * session or store is needed, since each test builds its inputs in place and compares plain return
 * values.
 */
#include "e2ee_peer/peer_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dz {
namespace {

TEST(PeerRecords, IdentifierRules) {
  struct Case {
    std::string text;
    bool request_id;
    bool task_id;
  };
  // The two ids differ in length alone here: 64 characters fit both, 65 to 128 fit a task id, and
  // 129 fit neither. Dot, dash and underscore are accepted inside an id but not as its first
  // character.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, true},
      {std::string(128, 'a'), false, true},
      {std::string(129, 'a'), false, false},
      {"", false, false},
      {"-a", false, false},
      {".a", false, false},
      {"_a", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"a.-_09", true, true},
      {"9", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_request_id(c.text), c.request_id) << c.text;
    EXPECT_EQ(is_valid_task_id(c.text), c.task_id) << c.text;
  }
}

TEST(PeerRecords, CodexResumeThread) {
  ManagedTask task;
  task.spec.provider = AgentProvider::Codex;
  struct Case {
    std::optional<std::string> resume;
    std::optional<std::string> thread;
  };
  const std::vector<Case> cases = {
      {"codex resume abc-1", "abc-1"},
      {" codex\u3000resume  abc-1 ", "abc-1"},  // Unicode white space, empty pieces skipped
      {"codex resume --last", std::nullopt},
      {"codex resume abc-1 more", std::nullopt},
      {"codex resume", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    task.spec.resume_command = c.resume;
    EXPECT_EQ(codex_resume_thread_id(task), c.thread) << c.resume.value_or("(none)");
  }
  // The command that gave abc-1 under Codex gives nothing under Claude, so the provider counts as
  // well as the text.
  task.spec.provider = AgentProvider::Claude;
  task.spec.resume_command = "codex resume abc-1";
  EXPECT_EQ(codex_resume_thread_id(task), std::nullopt);
}

TEST(PeerRecords, RepliesAndTheirRequestIds) {
  // The message id "m" must not be mistaken for a request id.
  EXPECT_EQ(reply_request_id(control::Acknowledge{"m"}), "");
  EXPECT_EQ(reply_request_id(control::TaskRequestError{"r1", "t", "c", "m"}), "r1");
  EXPECT_EQ(reply_request_id(terminal_history_page("r2", "t", "m").body), "r2");

  ManagedTask codex;
  codex.id = "t1";
  auto caps = std::get<control::TaskCapabilities>(task_capabilities_reply("r", codex, true).body);
  EXPECT_EQ(caps.conversation_history.preferred_source, "codex-app-server");
  EXPECT_TRUE(caps.conversation_history.structured);
  EXPECT_TRUE(caps.conversation_history.paginated);
  EXPECT_EQ(caps.process_snapshot.scope, "managed-process-tree");
  EXPECT_EQ(caps.process_snapshot.max_items, 80u);
  EXPECT_TRUE(optional_text_eq(std::string("a"), "a"));
  // A missing value is not equal to an empty string.
  EXPECT_FALSE(optional_text_eq(std::nullopt, ""));
}

}  // namespace
}  // namespace dz
