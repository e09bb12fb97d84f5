// A phone reads agent history through the real `diverez serve`, the real
// task bridge and tmux, and a fake `codex app-server` (tests/history): it
// lists Codex threads, resumes one as a managed task, pages through its
// conversation, reads its turn state and its real process tree; the other
// agents get their terminal answers.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <signal.h>

#include "e2e/phone_messages.h"
#include "e2e/phone_world.h"
#include "storage/device_store.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using test::Offer;
using test::PhoneWorld;
using Message = Result<control::ControlEnvelope, AnyError>;
using Wanted = std::function<bool(const control::ControlEnvelope&)>;

std::string describe_message(const Message& m) {
  if (!m) return m.error().display();
  std::string out;
  (void)control::write_control_envelope_json(*m, out);
  return out;
}

// Sends `message`, then reads until one of type M (task pushes and
// terminal events pass by); M's data, or none.
template <class M>
Task<std::optional<M>> ask(probe::ProbeSession& session, control::ControlMessage message) {
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(message));
  auto sent = co_await probe::send_probe_envelope(std::move(envelope), session);
  EXPECT_TRUE(sent.ok());
  for (int i = 0; i < 200; ++i) {
    Message m = co_await probe::receive_probe_message(session);
    if (!m) {
      ADD_FAILURE() << describe_message(m);
      co_return std::nullopt;
    }
    if (const M* wanted = std::get_if<M>(&m->body)) co_return *wanted;
    const bool passing = std::holds_alternative<control::TaskSnapshot>(m->body) ||
                         std::holds_alternative<control::TerminalEvent>(m->body);
    if (!passing) {
      ADD_FAILURE() << "unexpected " << describe_message(m);
      co_return std::nullopt;
    }
  }
  ADD_FAILURE() << "no " << control::message_type_name(control::message_type(M{})) << " among 200 messages";
  co_return std::nullopt;
}

constexpr const char* kThreadId = "019a3c4e-thread-1";

class PhoneHistoryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ready());
    project_ = world_.agents().project("history").string();
    // One `codex`: the app-server when asked for it, else a fake agent
    // with a child process of its own.
    const auto home = world_.agents().home();
    test::write_file(home / ".local/bin/codex",
                     "#!/bin/bash\nif [ \"$1\" = app-server ]; then exec " +
                         std::filesystem::absolute(test::bin_dir() / "fake_codex").string() +
                         " app-server; fi\nsleep 600 &\necho \"codex ready\"\n"
                         "while IFS= read -r line; do echo \"got:$line\"; done\n",
                     0755);
    std::filesystem::create_directories(home / "fake");
    test::write_file(home / "fake/thread_list", R"({"id":@ID@,"result":{"data":[{"id":")" + std::string(kThreadId) +
                                                   R"(","cwd":")" + project_ +
                                                   R"(","updatedAt":1700000300,"name":"修复测试"}],"nextCursor":null}})");
    std::string items;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) items += ',';
      items += R"({"type":"agentMessage","id":"a)" + std::to_string(i) + R"(","text":"reply )" + std::to_string(i) + R"("})";
    }
    test::write_file(home / "fake/thread_read",
                     R"({"id":@ID@,"result":{"thread":{"id":")" + std::string(kThreadId) + R"(","cwd":")" + project_ +
                         R"(","createdAt":1700000000,"turns":[{"id":"t1","status":"completed","items":[)"
                         R"({"type":"userMessage","id":"u1","content":[{"type":"text","text":"修复测试"}]},)" +
                         items + "]}]}}}");
  }

  // Pairs by ticket, approves in the store, and comes back by credential:
  // an approved session.
  std::optional<probe::ProbeSession> approved_phone() {
    const Offer offer = world_.offer();
    auto key = generate_static_keypair();
    EXPECT_TRUE(key.ok());
    if (!key) return std::nullopt;
    const PairingClientHello hello = probe::client_hello_with_ticket("History phone", offer.ticket);
    std::string device_id;
    std::string credential;
    auto pairing = [&]() -> Task<void> {
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, *key);
      EXPECT_TRUE(session.ok()) << session.error().display();
      if (!session) co_return;
      Message grant = co_await probe::receive_probe_message(*session);
      Message request = co_await probe::receive_probe_message(*session);
      const auto* granted = grant.ok() ? std::get_if<control::ResumeCredentialGranted>(&grant->body) : nullptr;
      const auto* approval = request.ok() ? std::get_if<control::DeviceApprovalRequest>(&request->body) : nullptr;
      EXPECT_TRUE(granted && approval) << describe_message(grant) << describe_message(request);
      if (!granted || !approval) co_return;
      device_id = approval->id;
      credential = granted->grant.credential;
    };
    world_.phone(pairing());
    if (device_id.empty()) return std::nullopt;
    // Through the daemon, its device store's only writer.
    EXPECT_TRUE(test::desktop_device_command(world_, DeviceCommand{DeviceCommand::Approve{device_id, true}}));

    std::optional<probe::ProbeSession> phone;
    const PairingClientHello resume = probe::probe_resume_client_hello(credential);
    auto back = [&]() -> Task<void> {
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, resume, *key);
      EXPECT_TRUE(session.ok()) << session.error().display();
      if (!session) co_return;
      auto allowed = co_await probe::expect_device_allowed(*session);
      EXPECT_TRUE(allowed.ok()) << allowed.error().display();
      auto ack = co_await probe::expect_heartbeat_ack(*session);
      EXPECT_TRUE(ack.ok()) << ack.error().display();
      phone.emplace(std::move(*session));
    };
    world_.phone(back());
    return phone;
  }

  PhoneWorld world_;
  std::string project_;
};

TEST_F(PhoneHistoryE2e, APhoneResumesACodexThreadAndReadsItsConversationStateAndProcesses) {
  std::optional<probe::ProbeSession> phone = approved_phone();
  ASSERT_TRUE(phone);
  std::string task_id;
  auto drive = [&]() -> Task<void> {
    control::ControlMessage ask_1 = control::ListAgentHistory{AgentProvider::Codex, 10};
    auto listing = co_await ask<control::AgentHistorySnapshot>(*phone, std::move(ask_1));
    EXPECT_TRUE(listing && listing->items.size() == 1 && listing->items[0].id == kThreadId &&
                listing->items[0].cwd == project_ && !listing->has_more);

    control::ControlMessage ask_2 = control::ResumeAgentHistory{AgentProvider::Codex, kThreadId};

    auto accepted = co_await ask<control::CommandAccepted>(*phone, std::move(ask_2));
    EXPECT_TRUE(accepted && accepted->operation == "resume");
    // The resumed task shows up running with its resume command.
    for (int i = 0; i < 50 && task_id.empty(); ++i) {
      Message m = co_await probe::receive_probe_message(*phone);
      if (!m) break;
      const auto* snapshot = std::get_if<control::TaskSnapshot>(&m->body);
      if (snapshot == nullptr) continue;
      for (const ManagedTask& t : snapshot->tasks) {
        if (t.status == TaskStatus::Running && t.spec.resume_command &&
            t.spec.resume_command->starts_with("codex resume ")) {
          EXPECT_EQ(*t.spec.resume_command, std::string("codex resume ") + kThreadId);
          EXPECT_EQ(t.spec.working_directory, project_);
          task_id = t.id;
        }
      }
    }
    EXPECT_FALSE(task_id.empty());
    if (task_id.empty()) co_return;

    control::ControlMessage ask_3 = control::GetConversationHistory{"page-1", task_id, std::nullopt, 2};

    auto newest = co_await ask<control::ConversationHistoryPage>(*phone, std::move(ask_3));
    EXPECT_TRUE(newest && newest->source == "codex-app-server" && newest->thread_id == kThreadId);
    EXPECT_TRUE(newest && newest->items.size() == 2) << (newest ? newest->items.size() : 0);
    if (!newest || newest->items.size() != 2) co_return;
    EXPECT_EQ(newest->items[0].text, "reply 2");
    EXPECT_EQ(newest->items[1].text, "reply 3");
    EXPECT_TRUE(newest->has_more);
    EXPECT_EQ(newest->next_before, 3u);
    control::ControlMessage ask_4 = control::GetConversationHistory{"page-2", task_id, newest->next_before, 2};
    auto older = co_await ask<control::ConversationHistoryPage>(*phone, std::move(ask_4));
    EXPECT_TRUE(older && older->items.size() == 2 && older->items[0].text == "修复测试" &&
                older->items[1].text == "reply 1" && !older->has_more);

    control::ControlMessage ask_5 = control::GetTaskMonitorStatus{"status-1", task_id};

    auto status = co_await ask<control::TaskMonitorStatus>(*phone, std::move(ask_5));
    EXPECT_TRUE(status && status->running && status->state == "completed" && status->source == "codex-app-server");

    // The agent and its child, as the bridge sees them in tmux, once both
    // are there. Until then the tree is the agent's start under way: a
    // snapshot may hold whatever its shell runs on the way (gone a moment
    // later) or its child forked but not yet `sleep`.
    std::optional<control::ManagedProcessSnapshot> tree;
    std::uint32_t agent_pid = 0;
    bool agent = false;
    bool child = false;
    for (int attempt = 0; attempt < 100 && !(agent && child); ++attempt) {
      if (attempt > 0) co_await test::sleep_for(std::chrono::milliseconds(20));
      control::ControlMessage ask_6 = control::GetManagedProcessTreeSnapshot{"tree-1", task_id, 20};
      tree = co_await ask<control::ManagedProcessSnapshot>(*phone, std::move(ask_6));
      if (!tree) break;
      if (tree->processes.empty()) continue;
      const std::optional<std::string> pane =
          world_.agents().tmux({"display-message", "-p", "-t", tree->processes[0].session, "#{pane_pid}"});
      if (!pane) continue;
      agent_pid = static_cast<std::uint32_t>(std::stoul(*pane));
      agent = std::any_of(tree->processes.begin(), tree->processes.end(),
                          [&](const ManagedProcessSnapshotItem& p) { return p.pid == agent_pid; });
      child = std::any_of(tree->processes.begin(), tree->processes.end(), [&](const ManagedProcessSnapshotItem& p) {
        return p.parent_pid == agent_pid && p.command == "sleep";
      });
    }
    EXPECT_TRUE(tree && tree->source == "managed-process-tree" && !tree->limited);
    EXPECT_TRUE(agent && child) << "the agent (pane " << agent_pid << ") and its sleep child never showed";
    if (!tree || !(agent && child)) co_return;
    // Every process of the settled tree is the task's and alive.
    for (const ManagedProcessSnapshotItem& p : tree->processes) {
      EXPECT_EQ(p.id, task_id + ":" + std::to_string(*p.pid));
      EXPECT_EQ(p.status, TaskStatus::Running);
      if (p.pid) {
        EXPECT_EQ(::kill(static_cast<pid_t>(*p.pid), 0), 0) << "no process " << *p.pid;
      }
    }
  };
  world_.phone(drive());
}

// A Codex task the phone started has no resume command: its conversation
// is found by listing its directory for the one thread made within 90 s of
// the task's start, the task's createdAtMs read in whole seconds.
TEST_F(PhoneHistoryE2e, ACodexTaskStartedPlainFindsItsThreadByItsStartTime) {
  std::optional<probe::ProbeSession> phone = approved_phone();
  ASSERT_TRUE(phone);
  auto drive = [&]() -> Task<void> {
    control::ControlMessage launch = control::LaunchTask{AgentProvider::Codex, project_, std::nullopt};
    auto accepted = co_await ask<control::CommandAccepted>(*phone, std::move(launch));
    EXPECT_TRUE(accepted && accepted->operation == "start");
    std::optional<ManagedTask> task;
    for (int i = 0; i < 50 && !task; ++i) {
      Message m = co_await probe::receive_probe_message(*phone);
      if (!m) break;
      if (const auto* snapshot = std::get_if<control::TaskSnapshot>(&m->body)) {
        for (const ManagedTask& t : snapshot->tasks) {
          if (t.spec.provider == AgentProvider::Codex) task = t;
        }
      }
    }
    EXPECT_TRUE(task.has_value()) << "the launched task never appeared";
    if (!task) co_return;
    EXPECT_FALSE(task->spec.resume_command.has_value());
    // The window's two ends: one thread at its start, another a second
    // past its end.
    const std::int64_t started = task->created_at_ms / 1000;
    auto thread = [&](const std::string& id, std::int64_t created) {
      return R"({"id":")" + id + R"(","cwd":")" + project_ + R"(","createdAt":)" + std::to_string(created) +
             R"(,"updatedAt":)" + std::to_string(created) + "}";
    };
    test::write_file(world_.agents().home() / "fake/thread_list",
                     R"({"id":@ID@,"result":{"data":[)" + thread(kThreadId, started - 90) + "," +
                         thread("019a3c4e-thread-2", started + 91) + R"(],"nextCursor":null}})");
    control::ControlMessage page_ask = control::GetConversationHistory{"page-1", task->id, std::nullopt, 2};
    auto page = co_await ask<control::ConversationHistoryPage>(*phone, std::move(page_ask));
    EXPECT_TRUE(page && page->source == "codex-app-server" && page->thread_id == kThreadId)
        << (page ? page->source + " " + page->thread_id.value_or("-") + " " + page->message : "");
    EXPECT_TRUE(page && page->items.size() == 2);
  };
  world_.phone(drive());
}

TEST_F(PhoneHistoryE2e, OtherAgentsGetTheirTerminalAnswers) {
  std::optional<probe::ProbeSession> phone = approved_phone();
  ASSERT_TRUE(phone);
  auto drive = [&]() -> Task<void> {
    for (AgentProvider provider : {AgentProvider::Claude, AgentProvider::Kimi, AgentProvider::Qwen}) {
      control::ControlMessage ask_7 = control::ListAgentHistory{provider, 10};
      auto listing = co_await ask<control::AgentHistorySnapshot>(*phone, std::move(ask_7));
      EXPECT_TRUE(listing && listing->provider == provider && listing->items.empty() && !listing->has_more &&
                  listing->message == "Claude Code、Kimi 和 Qwen 当前继续使用对应任务的完整终端历史。");
      control::ControlMessage ask_8 = control::ResumeAgentHistory{provider, kThreadId};
      auto refused = co_await ask<control::Error>(*phone, std::move(ask_8));
      EXPECT_TRUE(refused && refused->code == "agent_history_not_supported");
    }
    control::ControlMessage ask_9 = control::LaunchTask{AgentProvider::Claude, project_, std::nullopt};
    auto accepted = co_await ask<control::CommandAccepted>(*phone, std::move(ask_9));
    EXPECT_TRUE(accepted && accepted->operation == "start");
    std::string task_id;
    for (int i = 0; i < 50 && task_id.empty(); ++i) {
      Message m = co_await probe::receive_probe_message(*phone);
      if (!m) break;
      if (const auto* snapshot = std::get_if<control::TaskSnapshot>(&m->body)) {
        for (const ManagedTask& t : snapshot->tasks) {
          if (t.spec.provider == AgentProvider::Claude) task_id = t.id;
        }
      }
    }
    EXPECT_FALSE(task_id.empty()) << "the launched task never appeared";
    if (task_id.empty()) co_return;
    control::ControlMessage ask_10 = control::GetConversationHistory{"page-1", task_id, std::nullopt, 10};
    auto page = co_await ask<control::ConversationHistoryPage>(*phone, std::move(ask_10));
    EXPECT_TRUE(page && page->source == "terminal" && page->items.empty() &&
                page->message == "这个 Agent 使用当前受管任务的终端历史，不提供伪造的结构化对话。");
  };
  world_.phone(drive());
  // The app-server was never needed.
  EXPECT_FALSE(std::filesystem::exists(world_.agents().home() / "fake/runs"));
}

}  // namespace
}  // namespace dz
