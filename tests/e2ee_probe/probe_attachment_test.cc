// The self-test's attachment and prompt-commit operations against a
// scripted desktop: which messages they wait for, which they drop, and
// what ends them.
#include "e2ee_probe/probe_attachment.h"

#include <gtest/gtest.h>

#include "attachments/sha256.h"
#include "e2ee_probe/scripted_desktop.h"
#include "e2ee_probe/probe_steps.h"
#include "secure_channel/base64url.h"

namespace dz {
namespace {

using test::DesktopSide;
using test::ScriptedDesktop;
using Bytes = std::vector<std::uint8_t>;
using UploadResult = Result<std::string, AnyError>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reduces a result to one text, so that a failed comparison prints the whole error rather than
// just false.
std::string outcome(const Result<void, AnyError>& r) { return r ? "ok" : r.error().display(); }
// Adds the string on success, so that "ok up-1" checks success and value at once. The tests also
// use it for attachment ids and for a task id joined with its session.
std::string outcome(const UploadResult& r) { return r ? "ok " + *r : r.error().display(); }

// Uploads `content`, then sends a heartbeat so that the script sees where
// the upload's messages end.
UploadResult upload(ScriptedDesktop& desktop, Bytes content) {
  // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame. The
  // closure must therefore stay alive in this named local until phone() has returned, and
  // `content` with it.
  std::function<Task<UploadResult>(probe::ProbeSession&)> body =
      [&content](probe::ProbeSession& s) -> Task<UploadResult> {
    auto id = co_await probe::upload_probe_attachment(s, "task-1", "notes.txt", content);
    // Sent only after success, so a script that ends in an error must not wait for it. Its own
    // result is ignored, as the test judges the upload's id.
    if (id) (void)co_await probe::send_message(s, control::ControlMessage(control::Heartbeat{}));
    co_return id;
  };
  return desktop.phone(body);
}

// Fills only the fields these tests set or compare. The session is derived from the id, so "t-1"
// gets "codex-t-1", the text the start test expects.
ManagedTask task(std::string id, std::string cwd, TaskStatus status) {
  ManagedTask t;
  t.id = std::move(id);
  // Reads t.id and not the parameter, which has been moved from by now.
  t.spec.session = "codex-" + t.id;
  t.spec.provider = AgentProvider::Codex;
  t.spec.working_directory = std::move(cwd);
  t.status = status;
  return t;
}

// The desktop allows chunks of 8 bytes and two chunks per progress check, so 33 bytes go out in
// rounds of 2, 2 and 1. The script answers only after a full round: an upload that waited for
// progress after a single chunk would stall in the first one.
TEST(UploadProbeAttachment, SendsChunksBackToBackBetweenProgressChecks) {
  const Bytes content = bytes("0123456789abcdef0123456789ABCDEF!");  // 33 bytes: chunks of 8, 8, 8, 8, 1
  // Lives outside the script so that the payloads can be joined and decoded after the exchange.
  std::vector<std::string> chunks;
  ScriptedDesktop desktop([&](DesktopSide& d) {
    auto begin = d.receive_as<control::BeginAttachment>();
    // A failed ASSERT leaves only this lambda. The test body still goes on to check the phone's
    // outcome.
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->task_id, "task-1");
    EXPECT_EQ(begin->name, "notes.txt");
    EXPECT_EQ(begin->size_bytes, 33u);
    EXPECT_EQ(begin->sha256, attachments::sha256_hex(content));
    // The comparison above would hold for any spelling the helper produces. This one pins the
    // digest to lower-case hex.
    EXPECT_EQ(begin->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    d.send(control::AttachmentUploadReady{"up-1", 8, 2});
    for (int round = 0; round < 3; ++round) {
      // Five chunks in all: the third round has only the last byte left to send.
      const int in_round = round < 2 ? 2 : 1;
      for (int i = 0; i < in_round; ++i) {
        auto chunk = d.receive_as<control::AttachmentChunk>();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->upload_id, "up-1");
        // The number of chunks stored so far is the zero-based index of the next one, so the index
        // must run on across rounds and not restart at 0.
        EXPECT_EQ(chunk->chunk_index, chunks.size());
        chunks.push_back(chunk->payload_base64);
      }
      // The last chunk is short, so five chunks would count as 40 bytes without the cap. The
      // rounds report 16, 32 and 33.
      const std::uint64_t received = std::min<std::uint64_t>(8 * chunks.size(), 33);
      // Unrelated output comes before each progress message, and the upload has to read past it.
      d.send(control::TerminalOutput{"task-1", 1, "bm9pc2U"});
      // The index names the next chunk expected, not the last one received: 2, 4, then 5.
      d.send(control::AttachmentProgress{"up-1", static_cast<std::uint16_t>(chunks.size()), received});
    }
    // A heartbeat as the very next message shows that no sixth, empty chunk followed the last
    // byte.
    EXPECT_TRUE(d.receive_as<control::Heartbeat>());
  });
  EXPECT_EQ(outcome(upload(desktop, content)), "ok up-1");
  std::string joined;
  for (const std::string& c : chunks) {
    // Each chunk is encoded on its own, so each is decoded before joining; the encoded texts can't
    // simply be run together.
    auto decoded = base64url_decode(c);
    ASSERT_TRUE(decoded);
    joined.append(decoded->begin(), decoded->end());
  }
  EXPECT_EQ(joined, "0123456789abcdef0123456789ABCDEF!");
}

// Five bytes fit into one chunk of 8, so the only progress that could finish this upload is index
// 1 with 5 bytes for "up". Each message sent here in its place differs from that in one value.
TEST(UploadProbeAttachment, DropsEveryReadyAndProgressThatDoesNotMatch) {
  // Had the upload taken any of the dropped messages, it would have ended
  // (or sent a chunk) before the error that closes the script.
  ScriptedDesktop desktop([](DesktopSide& d) {
    ASSERT_TRUE(d.receive_as<control::BeginAttachment>());
    // A ready that allows no chunks per round, and below it one with a chunk size of 0. Both are
    // passed over, and the upload waits for a usable one.
    d.send(control::AttachmentUploadReady{"up-0", 8, 0});
    d.send(control::AttachmentUploadReady{"up-0", 0, 2});
    d.send(control::AttachmentUploadReady{"up", 8, 2});
    auto chunk = d.receive_as<control::AttachmentChunk>();
    ASSERT_TRUE(chunk);
    // The right upload and index, but 4 bytes instead of 5.
    d.send(control::AttachmentProgress{"up", 1, 4});
    // The right numbers, but for another upload.
    d.send(control::AttachmentProgress{"up-2", 1, 5});
    // An index that is behind, and below it one that is ahead. Neither counts as 1, even with the
    // right byte count.
    d.send(control::AttachmentProgress{"up", 0, 5});
    d.send(control::AttachmentProgress{"up", 2, 5});
    d.send(control::Error{"invalid_message", "消息无效。"});
  });
  // The text names the chunk step, which proves that the upload had accepted the third ready and
  // was still waiting for its progress.
  EXPECT_EQ(outcome(upload(desktop, bytes("fives"))), "encrypted attachment chunk failed (invalid_message): 消息无效。");
}

// Twelve bytes in chunks of 4 fill one round of 3 exactly. The end of the round and the end of the
// content coincide, and must lead to one wait, not two.
TEST(UploadProbeAttachment, AnExactMultipleWaitsOnceAfterTheLastChunk) {
  ScriptedDesktop desktop([](DesktopSide& d) {
    ASSERT_TRUE(d.receive_as<control::BeginAttachment>());
    d.send(control::AttachmentUploadReady{"up", 4, 3});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.receive_as<control::AttachmentChunk>());
    d.send(control::AttachmentProgress{"up", 3, 12});
    // Would fail if an empty fourth chunk came after the progress.
    EXPECT_TRUE(d.receive_as<control::Heartbeat>());
  });
  EXPECT_EQ(outcome(upload(desktop, bytes("twelve bytes"))), "ok up");
}

// With no bytes to send there is no progress to wait for, so the script sends none. An upload that
// waited for one would not reach the heartbeat.
TEST(UploadProbeAttachment, EmptyContentEndsAtTheReadyWithoutAChunk) {
  ScriptedDesktop desktop([](DesktopSide& d) {
    auto begin = d.receive_as<control::BeginAttachment>();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->size_bytes, 0u);
    // The digest is written out and not computed with sha256_hex, so a mistake in that helper
    // can't hide here.
    EXPECT_EQ(begin->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    d.send(control::AttachmentUploadReady{"up", 4, 1});
    EXPECT_TRUE(d.receive_as<control::Heartbeat>());
  });
  EXPECT_EQ(outcome(upload(desktop, {})), "ok up");
}

// The same kind of message gives a different prefix depending on how far the upload has come:
// "begin" before a ready was accepted, "chunk" after it.
TEST(UploadProbeAttachment, AnErrorEndsTheUploadWithItsStepsText) {
  {
    ScriptedDesktop desktop([](DesktopSide& d) {
      ASSERT_TRUE(d.receive_as<control::BeginAttachment>());
      d.send(control::Error{"attachment_too_large", "附件过大。"});
    });
    EXPECT_EQ(outcome(upload(desktop, bytes("x"))), "encrypted attachment begin failed (attachment_too_large): 附件过大。");
  }
  {
    ScriptedDesktop desktop([](DesktopSide& d) {
      ASSERT_TRUE(d.receive_as<control::BeginAttachment>());
      // Eight chunks are allowed but the content needs only one, so the upload is waiting for
      // progress when the error arrives.
      d.send(control::AttachmentUploadReady{"up", 4, 8});
      ASSERT_TRUE(d.receive_as<control::AttachmentChunk>());
      // Any error ends it, whichever request it answers.
      d.send(control::Error{"invalid_message", "消息无效。"});
    });
    EXPECT_EQ(outcome(upload(desktop, bytes("x"))), "encrypted attachment chunk failed (invalid_message): 消息无效。");
  }
}

// The fixture is 36 bytes with its line feed and goes out as a single chunk. Name and size must
// both match before a ready is taken as the answer to this commit.
TEST(CommitPromptAttachment, TakesOnlyTheReadyOfItsOwnFixture) {
  ScriptedDesktop desktop([](DesktopSide& d) {
    auto begin = d.receive_as<control::BeginAttachment>();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->name, "prompt-commit.txt");
    EXPECT_EQ(begin->size_bytes, 36u);
    d.send(control::AttachmentUploadReady{"up", 32768, 8});
    auto chunk = d.receive_as<control::AttachmentChunk>();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->payload_base64, base64url_encode(bytes("Tavrin encrypted attachment fixture\n")));
    d.send(control::AttachmentProgress{"up", 1, 36});
    auto commit = d.receive_as<control::CommitAttachment>();
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->upload_id, "up");
    // Read as a whole message, because the acknowledgement below has to carry this heartbeat's
    // message id.
    auto beat = d.receive();
    ASSERT_TRUE(beat);
    ASSERT_TRUE(std::holds_alternative<control::Heartbeat>(beat->body));
    // Two near misses come first: the right size under another name, then the right name with 35
    // bytes. Taking either would return "att-other" or "att-size".
    d.send(control::AttachmentReady{"att-other", "other.txt", "document", "text/plain", 36});
    d.send(control::AttachmentReady{"att-size", "prompt-commit.txt", "document", "text/plain", 35});
    d.send(control::AttachmentReady{"att-1", "prompt-commit.txt", "document", "text/plain", 36});
    d.send(control::Acknowledge{beat->message_id});
  });
  std::function<Task<UploadResult>(probe::ProbeSession&)> body = [](probe::ProbeSession& s) -> Task<UploadResult> {
    co_return co_await probe::commit_prompt_attachment(s, "task-1");
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "ok att-1");
}

// A commit answers only once the file is in WSL, which may take longer than
// the receive's 3 s of silence: the phone waits on while the desktop
// answers the heartbeats it keeps sending, and reads the last one's
// acknowledgement before it returns.
TEST(CommitPromptAttachment, WaitsOutALongStagingWhileTheDesktopAnswersHeartbeats) {
  using namespace std::chrono_literals;
  // Counted in the script and checked after the exchange against the bounds below.
  int beats = 0;
  ScriptedDesktop desktop([&beats](DesktopSide& d) {
    ASSERT_TRUE(d.receive_as<control::BeginAttachment>());
    d.send(control::AttachmentUploadReady{"up", 32768, 8});
    ASSERT_TRUE(d.receive_as<control::AttachmentChunk>());
    d.send(control::AttachmentProgress{"up", 1, 36});
    ASSERT_TRUE(d.receive_as<control::CommitAttachment>());
    // Half a second beyond the 3 s of silence, so a phone that relied on the plain receive timeout
    // would give up before the file is ready.
    const auto staged = std::chrono::steady_clock::now() + 3500ms;
    for (;;) {
      auto beat = d.receive();
      ASSERT_TRUE(beat);
      ASSERT_TRUE(std::holds_alternative<control::Heartbeat>(beat->body));
      ++beats;
      // The time is looked at only when a heartbeat arrives. The ready therefore goes out while
      // that heartbeat is still unanswered, which is the case this test is about.
      if (std::chrono::steady_clock::now() >= staged) {
        d.send(control::AttachmentReady{"att-1", "prompt-commit.txt", "document", "text/plain", 36});
        d.send(control::TerminalOutput{"task-1", 1, "bm9pc2U"});  // dropped
        d.send(control::Acknowledge{beat->message_id});
        break;
      }
      // Breaks the silence and lets the phone send its next heartbeat. Without it the wait would
      // end in a timeout.
      d.send(control::Acknowledge{beat->message_id});
    }
    // The phone's next message comes after the last acknowledgement.
    EXPECT_TRUE(d.receive_as<control::Heartbeat>());
  });
  std::function<Task<UploadResult>(probe::ProbeSession&)> body = [](probe::ProbeSession& s) -> Task<UploadResult> {
    auto id = co_await probe::commit_prompt_attachment(s, "task-1");
    // Gives the script a message to find after the last acknowledgement, and goes out only if the
    // commit succeeded.
    if (id) (void)co_await probe::send_message(s, control::ControlMessage(control::Heartbeat{}));
    co_return id;
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "ok att-1");
  // One at once and one a second after each acknowledgement.
  EXPECT_GE(beats, 4);
  // Heartbeats at about 0, 1, 2, 3 and 4 s make five, the last being the first one past 3.5 s. The
  // bounds leave one either way for timing.
  EXPECT_LE(beats, 6);
}

// 36,864 bytes are one full chunk of 32,768 and one of 4,096. Both fit into the round of 8, so a
// single progress message covers them.
TEST(BeginCancelledAttachmentCommit, ReturnsOnceTheCommitIsSent) {
  ScriptedDesktop desktop([](DesktopSide& d) {
    auto begin = d.receive_as<control::BeginAttachment>();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->name, "cancelled.txt");
    EXPECT_EQ(begin->size_bytes, 36'864u);
    d.send(control::AttachmentUploadReady{"up", 32768, 8});
    ASSERT_TRUE(d.receive_as<control::AttachmentChunk>());
    ASSERT_TRUE(d.receive_as<control::AttachmentChunk>());
    d.send(control::AttachmentProgress{"up", 2, 36'864});
    EXPECT_TRUE(d.receive_as<control::CommitAttachment>());
    // Nothing answers the commit: the phone goes on with a heartbeat.
    EXPECT_TRUE(d.receive_as<control::Heartbeat>());
  });
  std::function<Task<Result<void, AnyError>>(probe::ProbeSession&)> body =
      [](probe::ProbeSession& s) -> Task<Result<void, AnyError>> {
    auto r = co_await probe::begin_cancelled_attachment_commit(s, "task-1");
    if (r) (void)co_await probe::send_message(s, control::ControlMessage(control::Heartbeat{}));
    co_return r;
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "ok");
}

// Acceptance and a running task are two separate conditions, and the script lets each one hold
// alone before both hold together.
TEST(StartPromptCommitTask, NeedsTheAcceptanceAndASnapshotThatStillShowsTheTaskRunning) {
  const std::string cwd = "/work/project/prompt-commit";
  ScriptedDesktop desktop([&](DesktopSide& d) {
    auto launch = d.receive_as<control::LaunchTask>();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->cwd, cwd);
    EXPECT_EQ(launch->display_name, std::nullopt);
    // The running task is remembered before the acceptance, then forgotten
    // by a snapshot without it; the first match of the last snapshot wins.
    d.send(control::TaskSnapshot{{task("early", cwd, TaskStatus::Running)}, true, std::nullopt});
    // This directory only starts with the wanted one, so it must not match. Had it matched, or had
    // "early" been kept, the acceptance below would end the operation with the wrong task.
    d.send(control::TaskSnapshot{{task("other", cwd + "/x", TaskStatus::Running)}, true, std::nullopt});
    d.send(control::CommandAccepted{"cmd", "start"});
    // The first entry has the right directory but is not running yet, so it is skipped. Of the two
    // that qualify, the earlier one is taken.
    d.send(control::TaskSnapshot{{task("starting", cwd, TaskStatus::Starting), task("t-1", cwd, TaskStatus::Running),
                                  task("t-2", cwd, TaskStatus::Running)},
                                 true, std::nullopt});
  });
  std::function<Task<Result<std::string, AnyError>>(probe::ProbeSession&)> body =
      [&cwd](probe::ProbeSession& s) -> Task<Result<std::string, AnyError>> {
    auto t = co_await probe::start_prompt_commit_task(s, cwd);
    if (!t) co_return std::move(t).failure();
    // Joins both members into one string so that a single comparison checks them.
    co_return t->task_id + " " + t->session;
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "ok t-1 codex-t-1");
}

// A status of Stopping is not enough after the acceptance, and a request error, even one that
// names this task, does not end the wait.
TEST(StopPromptCommitTask, NeedsTheAcceptanceAndALatestSnapshotShowingTheTaskStopped) {
  ScriptedDesktop desktop([](DesktopSide& d) {
    ASSERT_TRUE(d.receive_as<control::StopTask>());
    d.send(control::CommandAccepted{"cmd", "stop"});
    d.send(control::TaskSnapshot{{task("t-1", "/p", TaskStatus::Stopping)}, true, std::nullopt});
    d.send(control::TaskRequestError{"req", "t-1", "task_busy", "busy"});
    // The task is second in the list, so the whole snapshot has to be searched and not just its
    // first entry.
    d.send(control::TaskSnapshot{{task("t-0", "/p", TaskStatus::Stopped), task("t-1", "/p", TaskStatus::Stopped)}, true,
                                 std::nullopt});
  });
  std::function<Task<Result<void, AnyError>>(probe::ProbeSession&)> body =
      [](probe::ProbeSession& s) -> Task<Result<void, AnyError>> {
    co_return co_await probe::stop_prompt_commit_task(s, "t-1");
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "ok");
}

// Had the mark from the first snapshot survived the empty one, the acceptance would complete the
// stop with "ok" and the error would never be read.
TEST(StopPromptCommitTask, ALaterSnapshotWithoutTheTaskClearsItsStoppedMark) {
  // The stop is accepted only after the snapshot that dropped the task, so
  // the operation reads on to the error.
  ScriptedDesktop desktop([](DesktopSide& d) {
    ASSERT_TRUE(d.receive_as<control::StopTask>());
    d.send(control::TaskSnapshot{{task("t-1", "/p", TaskStatus::Stopped)}, true, std::nullopt});
    d.send(control::TaskSnapshot{{}, true, std::nullopt});
    d.send(control::CommandAccepted{"cmd", "stop"});
    d.send(control::Error{"task_not_found", "任务不存在。"});
  });
  std::function<Task<Result<void, AnyError>>(probe::ProbeSession&)> body =
      [](probe::ProbeSession& s) -> Task<Result<void, AnyError>> {
    co_return co_await probe::stop_prompt_commit_task(s, "t-1");
  };
  EXPECT_EQ(outcome(desktop.phone(body)), "prompt commit probe task stop failed (task_not_found): 任务不存在。");
}

}  // namespace
}  // namespace dz
