/*
 * Checks the answers a phone gets when it asks for agent history, conversation pages, task monitor
 * status and managed process trees. The budget tests call the fitting functions directly with
 * messages padded to the size limit or one byte past it, then read the reply envelope back. The
 * session tests build a PeerWorld with a scripted app-server or a bridge, start a TestPhone, skip
 * the task pushes and then send requests and await typed replies. Scripts can be replaced between
 * two requests, and the text the fake has received accumulates, so it shows which thread reads
 * took place. What a test puts into the world's state or the bridge's environment is set before
 * the phone that depends on it starts.
 */
#include "e2ee_peer/peer_agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee_peer/fake_codex_home.h"
#include "e2ee_peer/peer_agent_replies.h"
#include "e2ee_peer/peer_world.h"
#include "history/codex_history_service.h"
#include "secure_channel/e2ee_session.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::FakeCodexHome;
using test::HoldingBridge;
using test::PeerWorld;
using test::TestPhone;

// Measures the JSON text of the whole envelope in bytes, so the envelope's own fields, the quotes
// and any escapes count as well as the body. A failed write marks the test failed but still
// returns the length of whatever was written.
std::size_t sealed_length(const ControlEnvelope& envelope) {
  std::string out;
  EXPECT_TRUE(control::write_control_envelope_json(envelope, out).ok());
  return out.size();
}

// The reply envelope of a result (failing the test for any other result).
ControlEnvelope reply_of(AgentOperationResult result) {
  // The result is taken by value, so moving the envelope out takes it from this function's own
  // copy.
  auto* r = std::get_if<AgentOperationResult::Reply>(&result.value);
  EXPECT_NE(r, nullptr);
  // EXPECT_NE does not leave the function, so a null r still needs some envelope to return. A
  // Heartbeat is none of the bodies the callers look for.
  return r ? std::move(r->envelope) : control::new_control_envelope(control::Heartbeat{});
}

// Grows `pad` until the whole message's envelope is `target` bytes long.
template <class Message>
void pad_to(Message& message, std::string& pad, std::size_t target) {
  // `pad` must be a string inside `message`, otherwise growing it does not change the measured
  // length. A message of 48,000 bytes with a target of 48,010 gets ten more characters, and 'x'
  // takes one byte in JSON because it needs no escape.
  const std::size_t now = sealed_length(control::new_control_envelope(message));
  // Guards the unsigned subtraction below, which would wrap to a huge count if the message were
  // already over the target. A failing ASSERT leaves this helper but not the test that called it.
  ASSERT_LE(now, target);
  pad.append(target - now, 'x');
  // Each measurement wraps the message in a new envelope, so the result is exact provided the
  // envelope's own fields keep the same length from one to the next.
  ASSERT_EQ(sealed_length(control::new_control_envelope(message)), target);
}

constexpr std::size_t kBudget = MAX_E2EE_PLAINTEXT_BYTES;

// The search resumes one byte after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- Fitting the budget ---------------------------------------------------------------

TEST(PeerAgentBudget, ListingKeepsAnExactFitAndDropsItsLastItemsOneByteOver) {
  // The two rounds bracket the limit: with extra 0 the envelope is exactly kBudget bytes and must
  // pass whole, with extra 1 it is a single byte over and must be cut.
  for (std::size_t extra : {0, 1}) {
    control::AgentHistorySnapshot snapshot{AgentProvider::Codex, {}, false, ""};
    for (int i = 0; i < 30; ++i) snapshot.items.push_back(AgentHistoryItem{"thr-" + std::to_string(i), "/p", "p", "n", std::string(1500, 'v'), "cli", 1, 1});
    // The padding goes into the last item, the first one to be dropped. Removing it takes away its
    // 1500 bytes and all the padding, so one removal is enough and the expected count is exact.
    pad_to(snapshot, snapshot.items.back().preview, kBudget + extra);
    ControlEnvelope fitted = reply_of(fit_agent_history_snapshot(snapshot));
    EXPECT_LE(sealed_length(fitted), kBudget);
    const auto& out = std::get<control::AgentHistorySnapshot>(fitted.body);
    // One byte over costs a whole item: the preview is not shortened to make it fit.
    EXPECT_EQ(out.items.size(), extra == 0 ? 30u : 29u);
    // has_more starts false, so true here can come from nothing but the cut.
    EXPECT_EQ(out.has_more, extra == 1);
    EXPECT_EQ(out.items.front().id, "thr-0");
  }
  // A single thread too large alone: an empty listing fits, has_more set.
  control::AgentHistorySnapshot one{AgentProvider::Codex, {AgentHistoryItem{"t", "/p", "p", "n", std::string(70'000, 'v'), "cli", 1, 1}}, false, ""};
  // `empty` must stay alive while `out` is used, because `out` refers into its body.
  ControlEnvelope empty = reply_of(fit_agent_history_snapshot(one));
  const auto& out = std::get<control::AgentHistorySnapshot>(empty.body);
  EXPECT_TRUE(out.items.empty() && out.has_more && out.message.empty());
  // Nothing fits at all: the refusal.
  control::AgentHistorySnapshot hopeless{AgentProvider::Codex, {}, false, std::string(70'000, 'm')};
  // There are no items to drop and the message text is not shortened, so an Error takes the place
  // of the listing.
  ControlEnvelope refused = reply_of(fit_agent_history_snapshot(hopeless));
  const auto* error = std::get_if<control::Error>(&refused.body);
  // ASSERT rather than EXPECT, because the next lines dereference the pointer.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, "agent_history_too_large");
  EXPECT_EQ(error->message, "Codex 历史条目过大，暂时无法发送到手机。");
}

// Builds a record whose size depends on nothing but the text length and the digits of the
// sequence, which appears in the id as well: "codex-9" is one byte shorter than "codex-10".
ConversationHistoryItem record(std::uint64_t sequence, std::size_t text_bytes) {
  ConversationHistoryItem r;
  r.id = "codex-" + std::to_string(sequence);
  r.sequence = sequence;
  r.role = "assistant";
  r.kind = "message";
  r.text = std::string(text_bytes, 't');
  r.status = "complete";
  r.at = "2024-01-01T00:00:00Z";
  r.source = "codex-app-server";
  r.meta = json::Value::object({});
  return r;
}

// A page is cut from its front, the opposite end from a listing. The phone pages backwards from
// the newest record, so a dropped old record can still be fetched with the next request.
TEST(PeerAgentBudget, ConversationPageKeepsAnExactFitAndDropsItsOldestRecordsOneByteOver) {
  for (std::size_t extra : {0, 1}) {
    control::ConversationHistoryPage page;
    page.request_id = "req-1";
    page.task_id = "task-1";
    page.source = "codex-app-server";
    page.thread_id = "thr-1";
    // Sequences 11 to 90 make 80 records with 40,000 bytes of text. Records 1 to 10 are taken to
    // lie before the page, hence has_more and next_before 11.
    for (std::uint64_t s = 11; s <= 90; ++s) page.items.push_back(record(s, 500));
    page.has_more = true;
    page.next_before = 11;
    // The oldest record carries the padding, so dropping that one record brings the page under the
    // limit.
    pad_to(page, page.items.front().text, kBudget + extra);
    ControlEnvelope fitted = reply_of(fit_conversation_page(page));
    EXPECT_LE(sealed_length(fitted), kBudget);
    const auto& out = std::get<control::ConversationHistoryPage>(fitted.body);
    EXPECT_EQ(out.items.size(), extra == 0 ? 80u : 79u);
    EXPECT_TRUE(out.has_more);
    // next_before is exclusive: once record 11 is dropped the value must become 12, so that the
    // next page, asked for with sequences below 12, begins with record 11. Leaving it at 11 would
    // lose that record.
    EXPECT_EQ(out.next_before, extra == 0 ? 11u : 12u);
    EXPECT_EQ(out.items.front().sequence, *out.next_before);
    EXPECT_EQ(out.items.back().sequence, 90u);
  }
  // A newest page without more: a cut sets has_more and next_before.
  control::ConversationHistoryPage whole{"req-1", "task-1", "codex-app-server", "thr-1", {record(1, 40'000), record(2, 40'000)}, false, std::nullopt, ""};
  // Two texts of 40,000 bytes are over the limit together and one fits, so record 1 goes and
  // record 2 stays. The page had no next_before, and the cut has to supply one.
  ControlEnvelope cut_reply = reply_of(fit_conversation_page(whole));
  const auto& cut = std::get<control::ConversationHistoryPage>(cut_reply.body);
  ASSERT_EQ(cut.items.size(), 1u);
  EXPECT_TRUE(cut.has_more);
  EXPECT_EQ(cut.next_before, 2u);
  // One record still over: never below one record, the task error instead.
  control::ConversationHistoryPage single{"req-1", "task-1", "codex-app-server", "thr-1", {record(1, 70'000)}, false, std::nullopt, ""};
  // An empty page would give the phone no sequence to page on from, so the fitting stops at one
  // record and answers with an error that carries the page's request and task ids.
  ControlEnvelope refused = reply_of(fit_conversation_page(single));
  const auto* error = std::get_if<control::TaskRequestError>(&refused.body);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->request_id, "req-1");
  EXPECT_EQ(error->task_id, "task-1");
  EXPECT_EQ(error->code, "conversation_history_too_large");
  EXPECT_EQ(error->message, "这条结构化历史记录超过手机处理上限，请使用终端历史查看。");
}

// Builds a running Codex task without storing it. Its directory, /tmp/proj, equals the cwd of the
// scripted threads that are meant to match it; changing one without the other breaks the matching.
ManagedTask codex_task(std::string session = "codex-proj") {
  TaskSpec spec;
  spec.session = std::move(session);
  spec.provider = AgentProvider::Codex;
  spec.project_name = "proj";
  spec.working_directory = "/tmp/proj";
  ManagedTask task = new_managed_task(std::move(spec));
  task.status = TaskStatus::Running;
  return task;
}

// Covers the mapping from bridge processes to snapshot items first, then the cut, which takes
// processes from the end and so keeps the root.
TEST(PeerAgentBudget, ProcessTreeKeepsAnExactFitAndDropsItsLastProcessesOneByteOver) {
  const ManagedTask task = codex_task();
  std::vector<wsl_bridge::BridgeManagedProcess> processes;
  for (std::uint32_t pid = 100; pid < 180; ++pid) {
    // Pid 100 is the root and has no parent; pids 101 to 179 name it as theirs. That gives 80
    // processes and 40,000 bytes of arguments.
    processes.push_back({pid, pid == 100 ? std::nullopt : std::optional<std::uint32_t>(100), "node", std::string(500, 'a'), "S", 7, "/tmp/proj"});
  }
  std::vector<ManagedProcessSnapshotItem> items = process_snapshot_items(task, processes);
  // The item id joins the task id and the pid, so the second process, pid 101, ends in ":101".
  // Session, project name and status come from the task, not from the process.
  EXPECT_EQ(items[1].id, task.id + ":101");
  EXPECT_EQ(items[1].session, "codex-proj");
  EXPECT_EQ(items[1].project_name, "proj");
  EXPECT_EQ(items[1].status, TaskStatus::Running);
  EXPECT_EQ(items[1].parent_pid, 100u);
  EXPECT_FALSE(items[0].parent_pid.has_value());
  std::string first;
  json::Writer w(first);
  write_managed_process_snapshot_item_json(items[0], w);
  // A root's parent is left out of the JSON altogether, not written as null.
  EXPECT_EQ(first.find("parentPid"), std::string::npos);

  for (std::size_t extra : {0, 1}) {
    // `items` is copied into each snapshot, so the second round starts from unpadded arguments.
    control::ManagedProcessSnapshot snapshot{"req-1", task.id, "managed-process-tree", items, false, std::string(kProcessTreeFullMessage)};
    pad_to(snapshot, *snapshot.processes.back().args, kBudget + extra);
    ControlEnvelope fitted = reply_of(fit_process_snapshot(snapshot));
    EXPECT_LE(sealed_length(fitted), kBudget);
    const auto& out = std::get<control::ManagedProcessSnapshot>(fitted.body);
    EXPECT_EQ(out.processes.size(), extra == 0 ? 80u : 79u);
    EXPECT_EQ(out.limited, extra == 1);
    // The cut also swaps the message text. The swapped text counts towards the envelope, so the
    // length check above covers it too.
    EXPECT_EQ(out.message, extra == 0 ? kProcessTreeFullMessage : kProcessTreeLimitedMessage);
  }
  control::ManagedProcessSnapshot hopeless{"req-1", task.id, "managed-process-tree", {}, false, std::string(70'000, 'm')};
  // With no process left to drop, the refusal is a TaskRequestError and not the plain Error of a
  // listing, since this snapshot belongs to a request and a task.
  ControlEnvelope refused = reply_of(fit_process_snapshot(hopeless));
  const auto* error = std::get_if<control::TaskRequestError>(&refused.body);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, "managed_process_tree_too_large");
  EXPECT_EQ(error->message, "受管任务进程响应超过手机处理上限。");
}

// ---- Through a session, with the fake app-server --------------------------------------------

constexpr const char* kListing =
    R"({"id":@ID@,"result":{"data":[{"id":"thr-1","cwd":"/tmp/proj","updatedAt":20,"name":"修复"},)"
    R"({"id":"thr-2","cwd":"/tmp/other","updatedAt":10}],"nextCursor":"c2"}})";
// One completed turn with three items: "hi" from the user, then "one" and "two" from the agent.
// They become sequences 1, 2 and 3, which the paging test below relies on.
constexpr const char* kThread =
    R"({"id":@ID@,"result":{"thread":{"id":"thr-1","cwd":"/tmp/proj","createdAt":1700000000,"turns":[)"
    R"({"id":"t1","status":"completed","items":[{"type":"userMessage","id":"u1","content":[{"type":"text","text":"hi"}]},)"
    R"({"type":"agentMessage","id":"a1","text":"one"},{"type":"agentMessage","id":"a2","text":"two"}]}]}}})";

// Stores a task whose resume command already names its thread, so its conversation can be read
// without a thread listing to find it.
Task<ManagedTask> put_resumed_codex_task(PeerWorld& world, std::string resume_command) {
  ManagedTask task = codex_task();
  task.spec.resume_command = std::move(resume_command);
  auto created = co_await world.state.tasks->store()->create_task(task);
  // EXPECT and not ASSERT: a failing ASSERT executes a plain return, which a coroutine does not
  // allow.
  EXPECT_TRUE(created.ok());
  co_return task;
}

TEST(PeerAgent, ListsAndResumesCodexThreadsAndAnswersOtherAgentsWithoutTheAppServer) {
  FakeCodexHome codex;
  codex.script("thread/list", kListing);
  codex.script("thread/read", kThread);
  PeerWorld world;
  world.state.history = std::make_shared<history::CodexHistoryService>();
  TestPhone phone(world);
  // The lambda is a temporary that lives until the end of this full expression, and the coroutine
  // reaches its captures through it. The task must therefore finish inside run; keeping it to run
  // later would leave the captures dangling.
  run([&]() -> Task<void> {
    co_await phone.start();
    phone.skip_task_pushes();
    for (AgentProvider other : {AgentProvider::Claude, AgentProvider::Kimi, AgentProvider::Qwen}) {
      phone.send(control::ListAgentHistory{other, 10});
      auto listing = co_await phone.expect<control::AgentHistorySnapshot>();
      EXPECT_TRUE(listing && listing->provider == other && listing->items.empty() && !listing->has_more &&
                  listing->message == "Claude Code、Kimi 和 Qwen 当前继续使用对应任务的完整终端历史。");
    }
    // "thr-1" is a usable Codex id, so this refusal shows that the provider is checked before the
    // thread is looked for.
    phone.send(control::ResumeAgentHistory{AgentProvider::Claude, "thr-1"});
    co_await phone.expect_error("agent_history_not_supported", "这个 Agent 暂不支持结构化历史恢复，请从已有终端任务继续。");
    // The slash makes the id unacceptable by its form. The phone gets the same answer as for a
    // thread that does not exist.
    phone.send(control::ResumeAgentHistory{AgentProvider::Codex, "thr/1"});
    co_await phone.expect_error("agent_history_unavailable", "没有找到这条 Codex 历史，请刷新历史列表后重试。");
    // Three listings and two resumes have been answered by now without one start of the
    // app-server.
    EXPECT_EQ(codex.runs(), 0);

    // Limit 0 asks for one thread, 200 for thirty.
    phone.send(control::ListAgentHistory{AgentProvider::Codex, 0});
    auto listing = co_await phone.expect<control::AgentHistorySnapshot>();
    if (!listing) co_return;
    // The app-server was asked for one thread but its script returns two, and both arrive: the
    // limit is passed on in the request and not applied again to the answer.
    EXPECT_EQ(listing->items.size(), 2u);
    EXPECT_TRUE(listing->has_more);
    EXPECT_EQ(listing->message, "");
    EXPECT_EQ(listing->items[0].id, "thr-1");
    phone.send(control::ListAgentHistory{AgentProvider::Codex, 200});
    (void)co_await phone.expect<control::AgentHistorySnapshot>();
    // The comma belongs to the search text: without it, "limit":1 would also match a limit of 10
    // or 15.
    EXPECT_NE(codex.received().find(R"("limit":1,)"), std::string::npos);
    EXPECT_NE(codex.received().find(R"("limit":30,)"), std::string::npos);

    // A listed thread resumes from the cache, without reading it.
    phone.send(control::ResumeAgentHistory{AgentProvider::Codex, "thr-1"});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "resume");
    // The received text covers everything since the start of the test, so the working directory of
    // the resumed task can have come from nowhere but the listing.
    EXPECT_EQ(codex.received().find("thread/read"), std::string::npos);

    // An empty listing empties the cache: a resume must read the thread.
    codex.script("thread/list", R"({"id":@ID@,"result":{"data":[],"nextCursor":""}})");
    phone.send(control::ListAgentHistory{AgentProvider::Codex, 5});
    auto empty = co_await phone.expect<control::AgentHistorySnapshot>();
    EXPECT_TRUE(empty && empty->items.empty() && !empty->has_more && empty->message == "没有找到可继续的 Codex 历史会话。");
    // The app-server answers with thread thr-9 although thr-1 was asked for. An answer with
    // another id counts as not found, so no task is created from it.
    codex.script("thread/read", R"({"id":@ID@,"result":{"thread":{"id":"thr-9","cwd":"/tmp/proj"}}})");
    phone.send(control::ResumeAgentHistory{AgentProvider::Codex, "thr-1"});
    co_await phone.expect_error("agent_history_unavailable", "没有找到这条 Codex 历史，请刷新历史列表后重试。");
    // A resume needs the thread's id and directory but not its conversation, so the read asks for
    // no turns.
    EXPECT_NE(codex.received().find(R"("includeTurns":false,"threadId":"thr-1")"), std::string::npos);
    co_await phone.hang_up();
  }());
  auto tasks = test::run_task(test::shared_io_context(), world.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  // Of the four resume requests one was accepted, and the refused ones left no task behind.
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].spec.resume_command, "codex resume thr-1");
  EXPECT_EQ((*tasks)[0].spec.working_directory, "/tmp/proj");
}

// A conversation page falls back to the terminal with an explanation, while a monitor status may
// come from the thread, from the task itself or end in a refusal.
TEST(PeerAgent, ConversationPagesAndMonitorStatusFallBackToTheTerminalWhenCodexCannotAnswer) {
  FakeCodexHome codex;
  codex.script("thread/read", kThread);
  PeerWorld world;
  world.state.history = std::make_shared<history::CodexHistoryService>();
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await put_resumed_codex_task(world, "codex resume thr-1");
    ManagedTask claude = co_await world.put_task("claude-x", TaskStatus::Running, AgentProvider::Claude);
    ManagedTask qwen = co_await world.put_task("qwen-x", TaskStatus::Running, AgentProvider::Qwen);
    ManagedTask stopped = co_await world.put_task("codex-done", TaskStatus::Stopped);
    co_await phone.start();
    phone.skip_task_pushes();

    // No upper bound means the newest page. With a limit of 2 out of three records it holds
    // sequences 2 and 3.
    phone.send(control::GetConversationHistory{"r1", task.id, std::nullopt, 2});
    auto newest = co_await phone.expect<control::ConversationHistoryPage>();
    if (!newest) co_return;
    EXPECT_EQ(newest->source, "codex-app-server");
    EXPECT_EQ(newest->thread_id, "thr-1");
    EXPECT_EQ(newest->items.size(), 2u);
    // The EXPECT above does not stop the coroutine, so this return keeps items[1] within range.
    if (newest->items.size() != 2u) co_return;
    EXPECT_EQ(newest->items[1].text, "two");
    EXPECT_TRUE(newest->has_more);
    EXPECT_EQ(newest->next_before, 2u);
    // Asking for records before 2 leaves sequence 1 alone, the user's "hi", and nothing older, so
    // has_more turns false.
    phone.send(control::GetConversationHistory{"r2", task.id, newest->next_before, 2});
    auto older = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(older && older->items.size() == 1u);
    if (!older || older->items.size() != 1u) co_return;
    EXPECT_EQ(older->items[0].text, "hi");
    EXPECT_FALSE(older->has_more);

    phone.send(control::GetTaskMonitorStatus{"r3", task.id});
    auto status = co_await phone.expect<control::TaskMonitorStatus>();
    // Two separate facts: running comes from the task, whose agent is still up, and state comes
    // from the thread, whose last turn is completed.
    EXPECT_TRUE(status && status->running && status->state == "completed" && status->source == "codex-app-server" &&
                !status->revision.empty());
    // A stopped task is reported from its own status, so the source is managed-task.
    phone.send(control::GetTaskMonitorStatus{"r4", stopped.id});
    status = co_await phone.expect<control::TaskMonitorStatus>();
    EXPECT_TRUE(status && !status->running && status->state == "completed" && status->source == "managed-task");
    phone.send(control::GetTaskMonitorStatus{"r5", qwen.id});
    status = co_await phone.expect<control::TaskMonitorStatus>();
    // A running agent without structured history has no turn to judge by, so it is idle rather
    // than completed.
    EXPECT_TRUE(status && status->running && status->state == "idle" && status->source == "managed-task");
    phone.send(control::GetConversationHistory{"r6", claude.id, std::nullopt, 10});
    auto terminal = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(terminal && terminal->source == "terminal" && terminal->items.empty() &&
                terminal->message == "这个 Agent 使用当前受管任务的终端历史，不提供伪造的结构化对话。");

    // A thread in another directory is not this task's.
    codex.script("thread/read", R"({"id":@ID@,"result":{"thread":{"id":"thr-1","cwd":"/tmp/else","turns":[]}}})");
    // The resume command still names thr-1 and the answer has that id, so the directory alone
    // decides: /tmp/else is not the task's /tmp/proj.
    phone.send(control::GetConversationHistory{"r7", task.id, std::nullopt, 10});
    terminal = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(terminal && terminal->message == "尚未找到与这个受管任务匹配的 Codex 结构化会话，当前使用终端历史。");

    // An app-server that refuses: terminal page, monitor refusal.
    codex.script("thread/read", R"({"id":@ID@,"error":{"message":"no"}})");
    phone.send(control::GetConversationHistory{"r8", task.id, std::nullopt, 10});
    terminal = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(terminal && terminal->source == "terminal" && !terminal->has_more &&
                terminal->message == "Codex app-server 暂时不可用，当前使用终端历史。");
    // The status does not fall back to the managed-task source as it did for the Qwen task: for a
    // Codex task that would pass off a failed read as a real state.
    phone.send(control::GetTaskMonitorStatus{"r9", task.id});
    auto refused = co_await phone.expect<control::TaskRequestError>();
    EXPECT_TRUE(refused && refused->request_id == "r9" && refused->code == "task_monitor_status_unavailable" &&
                refused->message == "暂时无法读取本轮任务状态，请稍后重试。");
    co_await phone.hang_up();
  }());
}

TEST(PeerAgent, ProcessTreeWithoutABridgeOrFromABridgeWithoutTheCommandIsUnsupported) {
  PeerWorld world;
  HoldingBridge bridge;
  TestPhone phone(world);
  TestPhone later(world, "Later phone");  // its session's state has the bridge
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-x", TaskStatus::Running);
    co_await phone.start();
    phone.skip_task_pushes();
    phone.send(control::GetManagedProcessTreeSnapshot{"r1", task.id, 10});
    auto refused = co_await phone.expect<control::TaskRequestError>();
    EXPECT_TRUE(refused && refused->code == "managed_process_tree_unsupported" &&
                refused->message == "当前电脑没有可用的 Tavrin 任务桥接服务，无法读取受管任务进程。");
    co_await world.attach_bridge(bridge.spec());
    // This phone must start after the bridge is attached, or it would repeat the first case.
    co_await later.start();
    later.skip_task_pushes();
    later.send(control::GetManagedProcessTreeSnapshot{"r2", task.id, 10});
    refused = co_await later.expect<control::TaskRequestError>();
    // The code is the same as without a bridge, so the message is what tells the two causes apart.
    EXPECT_TRUE(refused && refused->code == "managed_process_tree_unsupported" &&
                refused->message == "当前任务桥接服务版本不支持受管任务进程树，请更新桌面客户端。")
        << (refused ? refused->code + " " + refused->message : "");
    co_await phone.hang_up();
    co_await later.hang_up();
  }());
}

// "nextCursor" tells whether more threads follow: any value but null and
// the empty text.
TEST(PeerAgent, ListingHasMoreUnlessTheCursorIsNullOrEmpty) {
  FakeCodexHome codex;
  PeerWorld world;
  world.state.history = std::make_shared<history::CodexHistoryService>();
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    phone.skip_task_pushes();
    const std::pair<const char*, bool> cases[] = {
        {R"("c2")", true}, {"7", true}, {R"({"page":2})", true}, {"[]", true}, {"null", false}, {R"("")", false},
    };
    // The script is replaced in each round, and the same session asks again. The cursors are raw
    // JSON, so the last case is a quoted empty string, not an absent value.
    for (const auto& [cursor, more] : cases) {
      codex.script("thread/list", std::string(R"({"id":@ID@,"result":{"data":[{"id":"thr-1","cwd":"/tmp/proj",)"
                                              R"("updatedAt":20}],"nextCursor":)") +
                                      cursor + "}}");
      phone.send(control::ListAgentHistory{AgentProvider::Codex, 10});
      auto listing = co_await phone.expect<control::AgentHistorySnapshot>();
      EXPECT_TRUE(listing && listing->items.size() == 1u) << cursor;
      EXPECT_TRUE(listing && listing->has_more == more) << cursor;
    }
    co_await phone.hang_up();
  }());
}

// A task started without a resume command finds its thread by listing its
// directory: the one thread created within 90 s of the task, the task's
// createdAtMs taken in whole seconds (truncated). Two such threads are
// ambiguous, and none is read.
TEST(PeerAgent, TaskWithoutAResumeCommandFindsItsThreadByListing) {
  FakeCodexHome codex;
  PeerWorld world;
  world.state.history = std::make_shared<history::CodexHistoryService>();
  TestPhone phone(world);
  // 1,700,000,000.999 s: in whole seconds 1,700,000,000, whose window is
  // 1,699,999,910 to 1,700,000,090; rounded, it would be one second later.
  auto listing = [](std::int64_t late) {
    // thr-early sits on the lower edge of the window and thr-late is placed by the argument.
    // thr-other was created at the task's own second but in another directory, so it must never
    // count as a candidate.
    return R"({"id":@ID@,"result":{"data":[)"
           R"({"id":"thr-early","cwd":"/tmp/proj","createdAt":1699999910,"updatedAt":30},)"
           R"({"id":"thr-late","cwd":"/tmp/proj","createdAt":)" +
           std::to_string(late) +
           R"(,"updatedAt":20},)"
           R"({"id":"thr-other","cwd":"/tmp/other","createdAt":1700000000,"updatedAt":10}],"nextCursor":null}})";
  };
  codex.script("thread/read",
               R"({"id":@ID@,"result":{"thread":{"id":"thr-early","cwd":"/tmp/proj","createdAt":1699999910,)"
               R"("turns":[{"id":"t1","status":"completed","items":[)"
               R"({"type":"userMessage","id":"u1","content":[{"type":"text","text":"find"}]},)"
               R"({"type":"agentMessage","id":"a1","text":"found"}]}]}}})");
  run([&]() -> Task<void> {
    ManagedTask task = codex_task();
    // Set before the task is stored, because the lookup compares thread creation times with this
    // value.
    task.created_at_ms = 1'700'000'000'999;
    auto created = co_await world.state.tasks->store()->create_task(task);
    EXPECT_TRUE(created.ok());
    co_await phone.start();
    phone.skip_task_pushes();

    // Counted from 1,700,000,000, thr-early is exactly 90 s before and still inside, while
    // thr-late is 91 s after and outside. With a rounded start of 1,700,000,001 the distances
    // would be 91 and 90, and thr-late would be chosen instead.
    codex.script("thread/list", listing(1700000091));
    phone.send(control::GetConversationHistory{"r1", task.id, std::nullopt, 10});
    auto page = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(page && page->source == "codex-app-server" && page->thread_id == "thr-early" &&
                page->items.size() == 2u && page->items[1].text == "found")
        << (page ? page->source + " " + page->message : "");
    EXPECT_NE(codex.received().find(R"("threadId":"thr-early")"), std::string::npos);
    // The monitor status has to find the thread by the same lookup, as this task has no resume
    // command either.
    phone.send(control::GetTaskMonitorStatus{"r2", task.id});
    auto status = co_await phone.expect<control::TaskMonitorStatus>();
    EXPECT_TRUE(status && status->state == "completed" && status->source == "codex-app-server")
        << (status ? status->state + " " + status->source : "");

    // Now both threads are exactly 90 s away, so both edges prove inclusive and the match is
    // ambiguous.
    codex.script("thread/list", listing(1700000090));
    // Counted before the request is sent, because the received text already holds the reads of the
    // first two requests.
    const std::size_t reads = occurrences(codex.received(), "thread/read");
    phone.send(control::GetConversationHistory{"r3", task.id, std::nullopt, 10});
    page = co_await phone.expect<control::ConversationHistoryPage>();
    EXPECT_TRUE(page && page->source == "terminal" &&
                page->message == "尚未找到与这个受管任务匹配的 Codex 结构化会话，当前使用终端历史。");
    EXPECT_EQ(occurrences(codex.received(), "thread/read"), reads);
    co_await phone.hang_up();
  }());
}

// The process tree when the bridge fails or answers wrongly: its end
// (unavailable), or a reply of another kind or for another session
// (invalid).
TEST(PeerAgent, ProcessTreeFromAFailingOrWrongBridge) {
  struct Case {
    const char* how;
    std::string code;
    std::string message;
  };
  const std::string invalid = "任务桥接服务返回了无效的受管任务进程响应。";
  const Case cases[] = {
      {"exit", "managed_process_tree_unavailable", "暂时无法读取这个受管任务的进程，请稍后重试。"},
      {"wrong_kind", "managed_process_tree_invalid_response", invalid},
      {"other_session", "managed_process_tree_invalid_response", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    PeerWorld world;
    HoldingBridge bridge;
    // The environment has to be set before bridge.spec() is taken for attaching below.
    bridge.with_env("ANSWER_managed_process_tree", c.how);
    TestPhone phone(world);
    run([&]() -> Task<void> {
      co_await world.attach_bridge(bridge.spec());
      ManagedTask task = co_await world.put_task("codex-x", TaskStatus::Running);
      co_await phone.start();
      phone.skip_task_pushes();
      phone.send(control::GetManagedProcessTreeSnapshot{"r1", task.id, 10});
      auto refused = co_await phone.expect<control::TaskRequestError>();
      // The ids come from the phone's request, so they are right even when the bridge's answer
      // names another session.
      EXPECT_TRUE(refused && refused->request_id == "r1" && refused->task_id == task.id &&
                  refused->code == c.code && refused->message == c.message)
          << (refused ? refused->code + " " + refused->message : "");
      co_await phone.hang_up();
    }());
  }
}

// While the app-server holds a reply, the operation is in flight: the
// session still answers heartbeats and pushes a revocation at once; a
// revocation stored before the result refuses it at completion.
TEST(PeerAgent, HeldAppServerReadKeepsTheSessionAnsweringAndItsResultIsReauthorised) {
  FakeCodexHome codex;
  // The @HOLD@ line keeps the fake from answering until release() is called, which gives the test
  // time to act while the read is under way.
  codex.script("thread/read", std::string("@HOLD@\n") + kThread);
  PeerWorld world;
  world.state.history = std::make_shared<history::CodexHistoryService>();
  // A revocation uses up its device, so the two ways of revoking need a phone each.
  TestPhone refused(world, "Refused phone");
  TestPhone pushed(world, "Pushed phone");
  run([&]() -> Task<void> {
    ManagedTask task = co_await put_resumed_codex_task(world, "codex resume thr-1");
    co_await refused.start();
    co_await pushed.start();
    refused.skip_task_pushes();
    pushed.skip_task_pushes();

    refused.send(control::GetConversationHistory{"r1", task.id, std::nullopt, 10});
    // The read must have reached the app-server before the revocation is stored. Otherwise the
    // request could be refused on arrival, and the check at completion would go untested.
    EXPECT_TRUE(co_await test::eventually([&] { return codex.received().find("thread/read") != std::string::npos; }));
    co_await refused.sync();
    // Stored without telling the session, so that the refusal has to come from the check made when
    // the result arrives.
    co_await world.revoke_silently(refused.device().id);
    codex.release();
    auto error = co_await refused.expect<control::TaskRequestError>();
    EXPECT_TRUE(error && error->request_id == "r1" && error->task_id == task.id && error->code == "device_revoked");

    // The release above let the first read go, so holding must be switched on again before the
    // second phone asks.
    codex.hold_again();
    pushed.send(control::GetConversationHistory{"r2", task.id, std::nullopt, 10});
    EXPECT_TRUE(co_await test::eventually([&] {
      const std::string all = codex.received();
      // The first phone's read is still in the received text, so a plain find would succeed at
      // once. Different first and last positions mean that a second read has arrived.
      return all.find("thread/read") != all.rfind("thread/read");
    }));
    co_await pushed.sync();
    co_await world.revoke(pushed.device().id);
    auto status = co_await pushed.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    // The app-server is still holding its reply here, so the close cannot have waited for the read
    // to finish.
    EXPECT_TRUE(co_await pushed.transport().closed_within(std::chrono::seconds(5)));
    co_await pushed.wait_ended();
    // Released after the session has ended, so the late result finds no session to answer.
    codex.release();
    co_await refused.hang_up();
  }());
}

}  // namespace
}  // namespace dz
