/*
 * Uploads files to the daemon in chunks, commits them, and launches and stops a Codex task, all on
 * one admitted session. A request goes out through send_message; its answer is then read by
 * handing a Judge to a reading helper, where Step::More keeps reading, Step::Done ends the wait
 * and a failure ends the operation. The judges write what they learn into locals of the waiting
 * coroutine, which uses them after the read succeeds. An upload has to be complete before its
 * commit, so both commit operations share one helper that keeps this order.
 */
#include "e2ee_probe/probe_attachment.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "attachments/sha256.h"
#include "control/control_envelope.h"
#include "e2ee_probe/probe_steps.h"
#include "secure_channel/base64url.h"

namespace dz::probe {

namespace {

using namespace std::chrono_literals;
using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

// A prompt commit's task start waits for a tmux session; a stop waits for
// the task's end. Every single message must still come within the
// receive's 3 s.
constexpr auto START_LIMIT = 20s;
constexpr auto STOP_LIMIT = 15s;

// Chunk indexes are 16 bits on the wire.
constexpr std::uint32_t kChunkIndexLimit = 65'536;

// `line` followed by a line feed, `times` times.
std::vector<std::uint8_t> fixture(std::string_view line, int times) {
  std::vector<std::uint8_t> out;
  // The added 1 counts the line feed: a 35-character line repeated 1024 times gives 36 * 1024 =
  // 36,864 bytes.
  out.reserve((line.size() + 1) * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  return out;
}

// Returns the upload id as soon as the commit is sent, so success says nothing about the commit's
// outcome. A caller that needs the outcome reads on for it, as commit_prompt_attachment does.
Task<Result<std::string, AnyError>> upload_and_commit(ProbeSession& probe, const std::string& task_id,
                                                      std::string_view name, std::span<const std::uint8_t> content) {
  auto upload_id = co_await upload_probe_attachment(probe, task_id, name, content);
  if (!upload_id) co_return std::move(upload_id).failure();
  control::ControlMessage commit = control::CommitAttachment{*upload_id};
  if (auto sent = co_await send_message(probe, std::move(commit)); !sent) co_return std::move(sent).failure();
  co_return std::move(*upload_id);
}

}  // namespace

Task<Result<std::string, AnyError>> upload_probe_attachment(ProbeSession& probe, const std::string& task_id,
                                                            std::string_view name,
                                                            std::span<const std::uint8_t> content) {
  // The size and the SHA-256 of the whole content are announced before the first chunk, so the
  // content must not change during the upload.
  control::BeginAttachment begin_request{task_id, std::string(name), content.size(), attachments::sha256_hex(content)};
  control::ControlMessage begin = std::move(begin_request);
  if (auto sent = co_await send_message(probe, std::move(begin)); !sent) co_return std::move(sent).failure();

  std::string upload_id;
  std::uint32_t chunk_bytes = 0;
  std::uint16_t ack_interval = 0;
  // Takes the first usable ready as the answer without comparing it to the task or the name, so no
  // other begin may be pending on this session. The three locals it fills hold real values only
  // once the read has succeeded.
  const Judge ready = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (const auto* r = std::get_if<control::AttachmentUploadReady>(&e.body)) {
      // A ready without a chunk size or interval could never be followed.
      if (r->chunk_bytes == 0 || r->ack_interval == 0) return Step::More;
      upload_id = r->upload_id;
      chunk_bytes = r->chunk_bytes;
      ack_interval = r->ack_interval;
      return Step::Done;
    }
    if (const auto* err = std::get_if<control::Error>(&e.body)) {
      return fail(error_failure("encrypted attachment begin failed (", *err));
    }
    return Step::More;
  };
  if (auto r = co_await read_until(probe, ready); !r) co_return std::move(r).failure();

  // Empty content skips the loop, and the id from the ready is returned without a chunk having
  // been sent.
  std::uint64_t sent = 0;
  std::uint32_t index = 0;
  while (sent < content.size()) {
    // Checked before the cast to 16 bits, which would otherwise wrap to 0. Index 65,535 is the
    // last one sent; content that needs another chunk fails here.
    if (index >= kChunkIndexLimit) co_return fail(failure("out of range integral type conversion attempted"));
    // The last chunk carries just the remainder. Since a chunk size of 0 was refused above, n is
    // at least 1 and the loop moves forward.
    const std::size_t n = std::min<std::uint64_t>(chunk_bytes, content.size() - sent);
    control::ControlMessage chunk =
        control::AttachmentChunk{upload_id, static_cast<std::uint16_t>(index), base64url_encode(content.subspan(sent, n))};
    if (auto r = co_await send_message(probe, std::move(chunk)); !r) co_return std::move(r).failure();
    sent += n;
    ++index;
    // At most `ack_interval` chunks go unacknowledged; the last always waits.
    if (index % ack_interval != 0 && sent < content.size()) continue;
    // Index and sent already count the chunk just sent, so the awaited progress names the next
    // index and the total so far. With 16,384-byte chunks and an interval of 2, the 36,864-byte
    // fixture waits twice: for index 2 with 32,768 bytes, then for index 3 with 36,864. A progress
    // with other numbers or for another upload is passed over.
    const Judge progress = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (const auto* p = std::get_if<control::AttachmentProgress>(&e.body)) {
        const bool matches = p->upload_id == upload_id && p->next_chunk_index == index && p->received_bytes == sent;
        return matches ? Step::Done : Step::More;
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted attachment chunk failed (", *err));
      }
      return Step::More;
    };
    if (auto r = co_await read_until(probe, progress); !r) co_return std::move(r).failure();
  }
  co_return upload_id;
}

Task<Result<void, AnyError>> begin_cancelled_attachment_commit(ProbeSession& probe, const std::string& task_id) {
  // The upload works on a span of this vector, so the vector has to live in this coroutine until
  // the upload has returned.
  const std::vector<std::uint8_t> content = fixture("Tavrin cancelled attachment fixture", 1024);
  auto committed = co_await upload_and_commit(probe, task_id, "cancelled.txt", content);
  if (!committed) co_return std::move(committed).failure();
  co_return Void{};
}

Task<Result<std::string, AnyError>> commit_prompt_attachment(ProbeSession& probe, const std::string& task_id) {
  const std::vector<std::uint8_t> content = fixture("Tavrin encrypted attachment fixture", 1);
  auto committed = co_await upload_and_commit(probe, task_id, "prompt-commit.txt", content);
  if (!committed) co_return std::move(committed).failure();
  std::string attachment_id;
  const Judge ready = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (const auto* r = std::get_if<control::AttachmentReady>(&e.body)) {
      // Name and size pick out the right ready: one for the 36,864-byte cancelled.txt, whose
      // commit may still be answered on this session, is passed over.
      if (r->name != "prompt-commit.txt" || r->size_bytes != content.size()) return Step::More;
      attachment_id = r->attachment_id;
      return Step::Done;
    }
    if (const auto* err = std::get_if<control::Error>(&e.body)) {
      return fail(error_failure("prompt commit probe attachment failed (", *err));
    }
    return Step::More;
  };
  if (auto r = co_await read_while_alive(probe, ATTACHMENT_COMMIT_LIMIT,
                                         "prompt commit probe attachment did not become ready", ready);
      !r) {
    co_return std::move(r).failure();
  }
  co_return attachment_id;
}

Task<Result<PromptCommitTask, AnyError>> start_prompt_commit_task(ProbeSession& probe, const std::string& cwd) {
  control::LaunchTask launch_request;
  launch_request.provider = AgentProvider::Codex;
  launch_request.cwd = cwd;
  control::ControlMessage launch = std::move(launch_request);
  if (auto sent = co_await send_message(probe, std::move(launch)); !sent) co_return std::move(sent).failure();

  bool start_accepted = false;
  std::optional<PromptCommitTask> running;
  // Acceptance and the running snapshot may come in either order. An acceptance, once seen, stays;
  // the task is replaced by each snapshot, so a later one without it takes it away again. The
  // check at the end therefore runs on each message, whichever of the two arrives last.
  const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (accepted(e, "start")) start_accepted = true;
    if (const auto* snap = std::get_if<control::TaskSnapshot>(&e.body)) {
      // Each snapshot decides anew which task runs there.
      running.reset();
      // The directory is compared as an exact string, so cwd must be spelled as the daemon reports
      // it; otherwise the wait runs to its limit. The first match in the snapshot's order is
      // taken.
      for (const ManagedTask& t : snap->tasks) {
        if (t.spec.provider == AgentProvider::Codex && t.spec.working_directory == cwd &&
            t.status == TaskStatus::Running) {
          running = PromptCommitTask{t.id, t.spec.session};
          break;
        }
      }
    }
    if (const auto* err = std::get_if<control::Error>(&e.body)) {
      return fail(error_failure("prompt commit probe task start failed (", *err));
    }
    return start_accepted && running ? Step::Done : Step::More;
  };
  if (auto r = co_await read_within(probe, START_LIMIT, "prompt commit probe task did not reach running state", judge);
      !r) {
    co_return std::move(r).failure();
  }
  // The judge reports Done only while a task is held, so there is a value to move out here.
  co_return std::move(*running);
}

Task<Result<void, AnyError>> stop_prompt_commit_task(ProbeSession& probe, const std::string& task_id) {
  control::ControlMessage stop = control::StopTask{task_id};
  if (auto sent = co_await send_message(probe, std::move(stop)); !sent) co_return std::move(sent).failure();
  // The condition for the end comes from stop_judge; this function adds the time limit and the
  // wording of both failures.
  const Judge judge = stop_judge(task_id, "prompt commit probe task stop failed (");
  co_return co_await read_within(probe, STOP_LIMIT, "prompt commit probe task did not stop", judge);
}

}  // namespace dz::probe
