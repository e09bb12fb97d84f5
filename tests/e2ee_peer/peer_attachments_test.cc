#include "e2ee_peer/peer_attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attachments/sha256.h"
#include "e2ee_peer/peer_prompt.h"
#include "e2ee_peer/peer_world.h"
#include "secure_channel/base64url.h"
#include "tasks/terminal_input_locks.h"

namespace dz {
namespace {

using test::HoldingBridge;
using test::PeerWorld;
using test::TestPhone;

constexpr std::size_t kChunk = 32'768;

std::string text_of(std::size_t size) {
  std::string s(size, 'a');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string chunk_text(const std::string& content, std::size_t at, std::size_t size) {
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(content.data()) + at, size});
}

std::string digest_of(const std::string& content) {
  return attachments::sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Attaches `bridge`, stores a running Codex task and starts the phone.
Task<ManagedTask> running_task(PeerWorld& world, const HoldingBridge& bridge, TestPhone& phone) {
  co_await world.attach_bridge(bridge.spec());
  ManagedTask task = co_await world.put_task("codex-x", TaskStatus::Running);
  co_await phone.start();
  co_return task;
}

// A round trip through the bridge: every request sent before it was seen.
Task<void> bridge_round_trip(PeerWorld& world) {
  wsl_bridge::BridgeCommand ping = wsl_bridge::command::Ping{};
  auto pong = co_await wsl_bridge::send_bridge_request(world.state.bridge, std::move(ping));
  EXPECT_TRUE(pong.ok());
}

// Announces and sends `content` in chunks, expecting progress exactly after
// every eighth chunk and the last; the upload id.
Task<std::string> upload(TestPhone& phone, const std::string& task_id, const std::string& name,
                         const std::string& content) {
  phone.send(control::BeginAttachment{task_id, name, content.size(), digest_of(content)});
  auto ready = co_await phone.expect<control::AttachmentUploadReady>();
  if (!ready) co_return "";
  EXPECT_EQ(ready->chunk_bytes, kChunk);
  EXPECT_EQ(ready->ack_interval, 8);
  std::uint16_t index = 0;
  for (std::size_t at = 0; at < content.size(); at += kChunk, ++index) {
    const std::size_t n = std::min(kChunk, content.size() - at);
    phone.send(control::AttachmentChunk{ready->upload_id, index, chunk_text(content, at, n)});
    if ((index + 1) % 8 == 0 || at + n == content.size()) {
      auto progress = co_await phone.expect<control::AttachmentProgress>();
      EXPECT_TRUE(progress && progress->next_chunk_index == index + 1 && progress->received_bytes == at + n);
    }
  }
  co_return ready->upload_id;
}

// Uploads and commits a document; the attachment id.
Task<std::string> attach(TestPhone& phone, const std::string& task_id, const std::string& name = "notes.txt",
                         const std::string& content = text_of(1000)) {
  std::string upload_id = co_await upload(phone, task_id, name, content);
  phone.send(control::CommitAttachment{upload_id});
  auto ready = co_await phone.expect<control::AttachmentReady>();
  if (!ready) co_return "";
  EXPECT_EQ(ready->attachment_id, upload_id);
  co_return ready->attachment_id;
}

// Chunks: progress after the 8th and the last of 10; bad payloads refused
// before the store, and the same index then accepted; the commit answered
// only once the file is staged and recorded, the local copy gone.
TEST(PeerAttachments, UploadAndCommitThroughTheBridge) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask stopped = co_await world.put_task("claude-x", TaskStatus::Stopped, AgentProvider::Claude);
    co_await phone.start();

    phone.send(control::BeginAttachment{"no-such-task", "a.txt", 10, digest_of("0123456789")});
    co_await phone.expect_error("task_not_running");
    EXPECT_EQ(co_await world.state.attachments->pending_upload_count(), 0u);

    const std::string content = text_of(10 * kChunk);
    phone.send(control::BeginAttachment{stopped.id, "notes.md", content.size(), digest_of(content)});
    auto ready = co_await phone.expect<control::AttachmentUploadReady>();
    if (!ready) co_return;
    const std::string padded = chunk_text(content, 0, 2) + "==";
    const std::string bad[] = {padded, "", chunk_text(text_of(kChunk + 1), 0, kChunk + 1), "not base64!"};
    for (const std::string& payload : bad) {
      phone.send(control::AttachmentChunk{ready->upload_id, 0, payload});
      co_await phone.expect_error("invalid_attachment_chunk", "附件分片无效，请重新上传。");
    }
    for (std::uint16_t i = 0; i < 10; ++i) {
      phone.send(control::AttachmentChunk{ready->upload_id, i, chunk_text(content, i * kChunk, kChunk)});
      if (i == 7 || i == 9) {
        auto progress = co_await phone.expect<control::AttachmentProgress>();
        EXPECT_TRUE(progress && progress->next_chunk_index == i + 1 && progress->received_bytes == (i + 1u) * kChunk);
      }
    }
    co_await phone.sync();  // nothing else was answered

    phone.send(control::CommitAttachment{ready->upload_id});
    auto committed = co_await phone.expect<control::AttachmentReady>();
    EXPECT_TRUE(committed && committed->kind == "document" && committed->name == "notes.md" &&
                committed->size_bytes == content.size());
    EXPECT_EQ(bridge.seen("begin_attachment_stage"), 1u);
    EXPECT_EQ(bridge.seen("write_attachment_stage"), 1u);  // 320 KiB fits one stage chunk
    EXPECT_EQ(bridge.seen("commit_attachment_stage"), 1u);
    EXPECT_EQ(co_await world.state.attachments->stored_attachment_count(), 1u);
    EXPECT_EQ(files_in(world.attachments_dir()), 0u);
    co_await phone.hang_up();
    // Never used: withdrawn from WSL when the session ends.
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_attachment_stage") == 1; }));
    EXPECT_EQ(co_await world.state.attachments->stored_attachment_count(), 0u);
  }());
}

// Every failure once staging has begun: the staging is aborted, the local
// file deleted, nothing recorded, and the phone told.
TEST(PeerAttachments, StagingFailuresAbortAndLeaveNothing) {
  struct Case {
    const char* name;
    const char* value;
    std::string message;
  };
  const std::string staging_failed = "附件已安全接收，但本机任务运行时暂时无法将其交给 Agent，请稍后重试。";
  // An unusable path is the store's InvalidStagedPath, with the store's message.
  const std::string invalid_path = std::string(attachments::attachment_error_message(
      attachments::AttachmentError(attachments::AttachmentErrc::InvalidStagedPath)));
  const std::vector<Case> cases = {
      {"STAGE_CHUNK_BYTES", "65536", staging_failed},  // the wrong chunk size
      {"STORED_PATH", "stage/relative.txt", invalid_path},
      {"STORED_PATH", "/stage/a\nb.txt", invalid_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    PeerWorld world;
    TestPhone phone(world);
    HoldingBridge bridge;
    bridge.with_env(c.name, c.value);
    run([&]() -> Task<void> {
      ManagedTask task = co_await running_task(world, bridge, phone);
      std::string upload_id = co_await upload(phone, task.id, "notes.txt", text_of(1000));
      phone.send(control::CommitAttachment{upload_id});
      co_await phone.expect_error("attachment_staging_failed", c.message);
      EXPECT_EQ(bridge.seen("abort_attachment_stage"), 1u);
      EXPECT_EQ(files_in(world.attachments_dir()), 0u);
      EXPECT_EQ(co_await world.state.attachments->stored_attachment_count(), 0u);
      co_await phone.hang_up();
    }());
  }
}

// A phone that leaves while its file is being staged gets nothing; the
// staging is aborted, the local file deleted and nothing recorded.
TEST(PeerAttachments, DisconnectWhileStagingAbortsIt) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge({"write_attachment_stage"});
  run([&]() -> Task<void> {
    ManagedTask task = co_await running_task(world, bridge, phone);
    std::string upload_id = co_await upload(phone, task.id, "notes.txt", text_of(1000));
    phone.send(control::CommitAttachment{upload_id});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("write_attachment_stage") == 1; }));
    co_await phone.hang_up();
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_attachment_stage") == 1; }));
    EXPECT_TRUE(co_await test::eventually([&] { return files_in(world.attachments_dir()) == 0; }));
    EXPECT_EQ(co_await world.state.attachments->stored_attachment_count(), 0u);
    EXPECT_EQ(bridge.seen("commit_attachment_stage"), 0u);
    bridge.release();
  }());
}

// Another session of the same phone cannot take an upload; without a bridge
// the upload is verified, then refused, and its file deleted, and a prompt
// is refused once its checks have passed.
TEST(PeerAttachments, CommitOnlyFromItsSessionAndOnlyWithABridge) {
  PeerWorld world;
  TestPhone phone(world);
  TestPhone other(world, "Other phone");
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-x", TaskStatus::Running);
    co_await phone.start();
    co_await other.start();
    std::string upload_id = co_await upload(phone, task.id, "notes.txt", text_of(1000));
    other.send(control::CommitAttachment{upload_id});
    co_await other.expect_error("attachment_not_found");
    other.send(control::CommitAttachment{"no-such-upload"});
    co_await other.expect_error("attachment_not_found");
    EXPECT_EQ(co_await world.state.attachments->pending_upload_count(), 1u);

    phone.send(control::CommitAttachment{upload_id});
    co_await phone.expect_error("attachment_staging_failed");
    EXPECT_EQ(co_await world.state.attachments->pending_upload_count(), 0u);
    EXPECT_EQ(files_in(world.attachments_dir()), 0u);
    phone.send(control::SubmitPrompt{task.id, " /review", {}});
    co_await phone.expect_error("wsl_bridge_unavailable", "本机任务运行时暂时不可用，请在电脑端检查 Agent 设置。");
    co_await phone.hang_up();
    co_await other.hang_up();
  }());
}

// The checks of a prompt, in order, before anything reaches the bridge.
TEST(PeerPrompts, RefusalsComeBeforeTheBridge) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("claude-x", TaskStatus::Running, AgentProvider::Claude);
    ManagedTask other = co_await world.put_task("claude-y", TaskStatus::Running, AgentProvider::Claude);
    co_await phone.start();
    phone.skip_task_pushes();
    const std::string mine = co_await attach(phone, task.id);
    const std::string elsewhere = co_await attach(phone, other.id);

    std::string chinese;
    for (int i = 0; i < 8001; ++i) chinese += "字";
    std::string emoji;
    for (int i = 0; i < 4001; ++i) emoji += "\xF0\x9F\x98\x80";
    struct Case {
      control::SubmitPrompt request;
      std::string code;
      std::string message;
    };
    const std::string too_long = "消息最多 8000 个字符。";
    const std::vector<Case> cases = {
        {{"no-such-task", "hi", {}}, "task_not_running", "这个任务当前没有运行。"},
        {{task.id, "hi", {"a", "b", "c", "d", "e"}}, "too_many_attachments", "每条消息最多添加 4 个附件。"},
        {{task.id, "hi", {mine, mine}}, "invalid_attachment", "附件暂时无法处理，请稍后重试。"},
        {{task.id, "hi", {elsewhere}}, "attachment_not_found", "附件已经失效，请重新选择。"},
        {{task.id, chinese, {}}, "terminal_input_too_large", too_long},
        {{task.id, emoji, {}}, "terminal_input_too_large", too_long},
        {{task.id, std::string("a\0b", 3), {}}, "terminal_input_too_large", too_long},
        {{task.id, " /review", {mine}}, "attachment_slash_command_not_supported", "附件不能和斜杠命令一起发送。"},
        {{task.id, " \t\n", {}}, "empty_prompt", "请输入消息或选择附件。"},
    };
    for (const Case& c : cases) {
      phone.send(c.request);
      co_await phone.expect_error(c.code, c.message);
    }
    EXPECT_EQ(bridge.seen("prepare_prompt"), 0u);

    chinese.resize(chinese.size() - 3);  // 8000 characters pass
    phone.send(control::SubmitPrompt{task.id, chinese, {}});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "prompt");
    co_await phone.hang_up();
  }());
}

// A delivered prompt: command_accepted, its attachments gone from the store
// and left in WSL; no abort of the prompt, and at the end only the unused
// attachment is withdrawn.
TEST(PeerPrompts, DeliveredPromptsAreNeitherAbortedNorWithdrawn) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  run([&]() -> Task<void> {
    ManagedTask task = co_await running_task(world, bridge, phone);
    phone.skip_task_pushes();
    const std::string id = co_await attach(phone, task.id);
    co_await attach(phone, task.id, "unused.txt");
    phone.send(control::SubmitPrompt{task.id, "read it", {id}});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "prompt");
    phone.send(control::SubmitPrompt{task.id, "again", {id}});
    co_await phone.expect_error("attachment_not_found");
    EXPECT_EQ(bridge.seen("commit_prompt"), 1u);
    co_await phone.hang_up();
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_attachment_stage") == 1; }));
    co_await bridge_round_trip(world);
    EXPECT_EQ(bridge.seen("abort_attachment_stage"), 1u);
    EXPECT_EQ(bridge.seen("abort_prompt"), 0u);
  }());
}

// A prompt is typed into its session like the desktop's input: while the
// desktop holds the session's input lock (a delayed submit between its
// text and Enter) the prompt is prepared but not delivered, and it is
// delivered once the lock is free.
TEST(PeerPrompts, DeliveryWaitsForTheSessionInputLock) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  run([&]() -> Task<void> {
    ManagedTask task = co_await running_task(world, bridge, phone);
    phone.skip_task_pushes();
    std::optional<TerminalInputLocks::Held> desktop = co_await world.state.input_locks->lock(task.spec.session);
    phone.send(control::SubmitPrompt{task.id, "hello", {}});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("prepare_prompt") == 1; }));
    co_await bridge_round_trip(world);
    co_await phone.sync();  // no answer yet
    EXPECT_EQ(bridge.seen("commit_prompt"), 0u) << "the prompt was typed while the desktop held the session";
    desktop.reset();
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "prompt");
    EXPECT_EQ(bridge.seen("commit_prompt"), 1u);
    co_await phone.hang_up();
  }());
}

// Revoked while the bridge prepares the prompt: refused at completion, the
// prepared prompt withdrawn once and never committed.
TEST(PeerPrompts, RevocationWhilePreparingSendsNoCommit) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge({"prepare_prompt"});
  run([&]() -> Task<void> {
    ManagedTask task = co_await running_task(world, bridge, phone);
    phone.send(control::SubmitPrompt{task.id, "hello", {}});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("prepare_prompt") == 1; }));
    co_await world.revoke_silently(phone.device().id);
    bridge.release();
    co_await phone.expect_error("device_revoked");
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_prompt") == 1; }));
    co_await bridge_round_trip(world);
    EXPECT_EQ(bridge.seen("commit_prompt"), 0u);
    EXPECT_EQ(bridge.seen("abort_prompt"), 1u);
    co_await phone.hang_up();
  }());
}

// A finished task whose session a newer task holds: refused by task before
// the bridge sees anything; a finished task whose session is free is not.
TEST(PeerPrompts, FinishedTaskWhoseSessionANewerTaskHoldsIsRefused) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask old = co_await world.put_task("codex-x", TaskStatus::Stopped);
    co_await world.put_task("codex-x", TaskStatus::Running);
    ManagedTask free = co_await world.put_task("codex-free", TaskStatus::Stopped);
    co_await phone.start();
    const std::string request = phone.send(control::SubmitPrompt{old.id, "hello", {}});
    auto refused = co_await phone.expect<control::TaskRequestError>();
    EXPECT_TRUE(refused && refused->request_id == request && refused->task_id == old.id &&
                refused->code == "task_not_running" && refused->message == "没有找到这个受管任务。");
    EXPECT_EQ(bridge.seen("prepare_prompt"), 0u);

    phone.send(control::SubmitPrompt{free.id, "hello", {}});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "prompt");
    EXPECT_EQ(bridge.seen("prepare_prompt"), 1u);
    co_await phone.hang_up();
  }());
}

// A delivery that failed leaves its staged files to be withdrawn when the
// session ends, and so does one still under way when it ends.
TEST(PeerPrompts, UndeliveredAttachmentsAreWithdrawnAtTheEnd) {
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "delivery under way at the end" : "delivery failed before the end");
    PeerWorld world;
    TestPhone phone(world);
    HoldingBridge bridge(in_flight ? std::vector<std::string>{"commit_prompt"} : std::vector<std::string>{});
    bridge.with_env("COMMIT_PROMPT_REFUSAL", "prompt_image_failed");
    run([&]() -> Task<void> {
      ManagedTask task = co_await running_task(world, bridge, phone);
      phone.skip_task_pushes();
      const std::string id = co_await attach(phone, task.id, "shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + text_of(32));
      phone.send(control::SubmitPrompt{task.id, "", {id}});
      if (in_flight) {
        EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("commit_prompt") == 1; }));
      } else {
        co_await phone.expect_error("attachment_prompt_failed", "附件已上传，但没有成功发送给 Agent，请在终端中重试。");
      }
      co_await phone.hang_up();
      bridge.release();
      EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_attachment_stage") == 1; }));
      EXPECT_EQ(co_await world.state.attachments->stored_attachment_count(), 0u);
    }());
  }
}

const std::string kImageFailed = "附件已上传，但没有成功发送给 Agent，请在终端中重试。";
const std::string kPromptFailed = "消息没有成功发送给 Agent，请确认任务仍在运行。";
const std::string kImagesRequest = "请查看这些图片，说明你发现的内容和需要注意的问题。";

std::string png(std::size_t extra = 32) { return std::string("\x89PNG\r\n\x1a\n", 8) + text_of(extra); }

// The prepare_prompt requests the bridge received, in order.
std::vector<wsl_bridge::command::PreparePrompt> prepared_prompts(const HoldingBridge& bridge) {
  std::vector<wsl_bridge::command::PreparePrompt> out;
  for (auto& c : bridge.requests()) {
    if (auto* p = std::get_if<wsl_bridge::command::PreparePrompt>(&c)) out.push_back(*p);
  }
  return out;
}

// The built prompt, lead-in and references included, may be 32,768 bytes
// long and no longer; a longer one is refused before the bridge sees it.
TEST(PeerPrompts, BuiltPromptIsRefusedOverItsLimit) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge;
  const std::string path = "/stage/" + std::string(4089, 'p');  // the longest path a bridge may give
  bridge.with_env("STORED_PATH", path);
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("claude-x", TaskStatus::Running, AgentProvider::Claude);
    co_await phone.start();
    phone.skip_task_pushes();
    std::vector<std::string> ids;
    std::vector<attachments::StoredAttachment> stored;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "a" + std::to_string(i) + ".txt";
      ids.push_back(co_await attach(phone, task.id, name));
      attachments::StoredAttachment a;
      a.file_name = name;
      a.document = true;
      a.linux_path = path;
      stored.push_back(a);
    }
    // A text of `bytes` within the text's own limits: three-byte characters
    // and at most two ASCII letters.
    auto text_of_bytes = [](std::size_t bytes) {
      std::string text;
      for (std::size_t i = 0; i < bytes / 3; ++i) text += "字";
      return text + std::string(bytes % 3, 'a');
    };
    const std::size_t around = build_attachment_prompt(true, "x", stored).size() - 1;
    phone.send(control::SubmitPrompt{task.id, text_of_bytes(kPromptMaxBytes - around + 1), ids});
    co_await phone.expect_error("attachment_prompt_too_large", "消息和附件引用合计过长，请缩短消息后重试。");
    EXPECT_EQ(bridge.seen("prepare_prompt"), 0u);
    phone.send(control::SubmitPrompt{task.id, text_of_bytes(kPromptMaxBytes - around), ids});
    auto accepted = co_await phone.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "prompt");
    auto prepared = prepared_prompts(bridge);
    EXPECT_EQ(prepared.size(), 1u);
    if (!prepared.empty()) {
      EXPECT_EQ(prepared[0].prompt.size(), kPromptMaxBytes);
    }
    co_await phone.hang_up();
  }());
}

// A prepare_prompt that is refused or answered for another submission,
// another session or with another kind: the prompt is withdrawn exactly
// once, never committed, and the phone is told which failure it was: its
// images did not reach a Codex agent, or its message did not.
TEST(PeerPrompts, FailedPreparationIsWithdrawnOnceAndAnswered) {
  for (const char* how : {"refuse", "other_id", "other_session", "wrong_kind"}) {
    SCOPED_TRACE(how);
    PeerWorld world;
    TestPhone phone(world);
    HoldingBridge bridge;
    bridge.with_env("ANSWER_prepare_prompt", how);
    run([&]() -> Task<void> {
      co_await world.attach_bridge(bridge.spec());
      ManagedTask codex = co_await world.put_task("codex-x", TaskStatus::Running, AgentProvider::Codex);
      ManagedTask claude = co_await world.put_task("claude-x", TaskStatus::Running, AgentProvider::Claude);
      co_await phone.start();
      phone.skip_task_pushes();
      const std::string codex_image = co_await attach(phone, codex.id, "shot.png", png());
      const std::string claude_image = co_await attach(phone, claude.id, "shot.png", png());

      phone.send(control::SubmitPrompt{codex.id, "", {codex_image}});
      co_await phone.expect_error("attachment_prompt_failed", kImageFailed);
      // A Claude agent reads its images from their paths: none was passed.
      phone.send(control::SubmitPrompt{claude.id, "", {claude_image}});
      co_await phone.expect_error("attachment_prompt_failed", kPromptFailed);
      phone.send(control::SubmitPrompt{codex.id, "hello", {}});
      co_await phone.expect_error("attachment_prompt_failed", kPromptFailed);
      EXPECT_EQ(bridge.seen("abort_prompt"), 3u);
      EXPECT_EQ(bridge.seen("commit_prompt"), 0u);

      auto prepared = prepared_prompts(bridge);
      EXPECT_EQ(prepared.size(), 3u);
      if (prepared.size() == 3) {
        EXPECT_EQ(prepared[0].session, "codex-x");
        EXPECT_EQ(prepared[0].codex_image_attachment_ids, std::vector<std::string>{codex_image});
        EXPECT_EQ(prepared[0].prompt, kImagesRequest);
        EXPECT_TRUE(prepared[1].codex_image_attachment_ids.empty());
        EXPECT_NE(prepared[1].prompt.find("- 图片 \"shot.png\"：/stage/attachment-" + claude_image), std::string::npos)
            << prepared[1].prompt;
        EXPECT_TRUE(prepared[2].codex_image_attachment_ids.empty());
        EXPECT_EQ(prepared[2].prompt, "hello");
      }
      co_await phone.hang_up();
    }());
  }
}

// A phone gone while its prompt is prepared gets nothing; the prompt is
// withdrawn once and never committed.
TEST(PeerPrompts, SessionGoneWhilePreparingWithdrawsThePrompt) {
  PeerWorld world;
  TestPhone phone(world);
  HoldingBridge bridge({"prepare_prompt"});
  run([&]() -> Task<void> {
    ManagedTask task = co_await running_task(world, bridge, phone);
    phone.send(control::SubmitPrompt{task.id, "hello", {}});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("prepare_prompt") == 1; }));
    co_await phone.hang_up();
    bridge.release();
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("abort_prompt") == 1; }));
    co_await bridge_round_trip(world);
    EXPECT_EQ(bridge.seen("abort_prompt"), 1u);
    EXPECT_EQ(bridge.seen("commit_prompt"), 0u);
  }());
}

// A delivery that failed for any other reason than an image (a refusal with
// another code, an answer for another session, another kind) is told with
// the message text, also when Codex images were passed; nothing is
// withdrawn after a delivery.
TEST(PeerPrompts, UndeliveredPromptIsAnsweredWithTheMessageText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COMMIT_PROMPT_REFUSAL", "session_missing"},
      {"ANSWER_commit_prompt", "other_session"},
      {"ANSWER_commit_prompt", "wrong_kind"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    PeerWorld world;
    TestPhone phone(world);
    HoldingBridge bridge;
    bridge.with_env(name, value);
    run([&]() -> Task<void> {
      ManagedTask task = co_await running_task(world, bridge, phone);
      phone.skip_task_pushes();
      const std::string image = co_await attach(phone, task.id, "shot.png", png());
      phone.send(control::SubmitPrompt{task.id, "look", {image}});
      co_await phone.expect_error("attachment_prompt_failed", kPromptFailed);
      EXPECT_EQ(bridge.seen("commit_prompt"), 1u);
      co_await bridge_round_trip(world);
      EXPECT_EQ(bridge.seen("abort_prompt"), 0u);
      co_await phone.hang_up();
    }());
  }
}

TEST(PeerPrompts, PromptTextNamesTheAttachmentsTheAgentMustRead) {
  auto stored = [](std::string name, bool document, std::string path) {
    attachments::StoredAttachment a;
    a.attachment_id = "id-" + name;
    a.file_name = std::move(name);
    a.document = document;
    a.linux_path = std::move(path);
    return a;
  };
  const auto image = stored("shot \"1\".png", false, "/s/attachment-1.png");
  const auto doc = stored("notes.md", true, "/s/attachment-2.md");
  const std::string lead = "请先读取以下由用户上传到本机的附件，再处理本条请求：";
  EXPECT_EQ(build_attachment_prompt(true, "", {image}),
            lead + "\n- 图片 \"shot \\\"1\\\".png\"：/s/attachment-1.png\n\n"
                   "请查看这些图片，说明你发现的内容和需要注意的问题。");
  // Codex gets its images as ids: only the request text remains.
  EXPECT_EQ(build_attachment_prompt(false, " ", {image}), "请查看这些图片，说明你发现的内容和需要注意的问题。");
  EXPECT_EQ(image_attachment_ids({image, doc}), std::vector<std::string>{"id-shot \"1\".png"});
  EXPECT_EQ(build_attachment_prompt(false, "look", {image, doc}),
            lead + "\n- \"notes.md\"：/s/attachment-2.md\n\nlook");
  EXPECT_EQ(build_attachment_prompt(true, "", {doc, image}),
            lead + "\n- \"notes.md\"：/s/attachment-2.md\n- 图片 \"shot \\\"1\\\".png\"：/s/attachment-1.png\n\n"
                   "请查看并分析这些图片和文档，概括内容并指出需要注意的地方。");
  EXPECT_EQ(build_attachment_prompt(true, "", {doc}),
            lead + "\n- \"notes.md\"：/s/attachment-2.md\n\n请分析这些文档，概括内容并指出需要注意的地方。");
  EXPECT_EQ(build_attachment_prompt(true, "/review", {}), "/review");
}

}  // namespace
}  // namespace dz
