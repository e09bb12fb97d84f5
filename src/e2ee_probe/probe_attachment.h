// The self-test's attachment and prompt-commit operations, driven over the
// encrypted channel exactly as a phone drives them: an upload in chunks
// with acknowledgements, the commit of an upload, and the start and stop of
// the Codex task that receives a prompt with an attachment.
//
// Each operation runs in the self-test's one asynchronous body on an
// admitted session, which it uses alone while it runs. A message it does
// not wait for is dropped; an `error` ends it whichever request it answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// The longest wait for a commit's `attachment_ready`. The desktop answers
/// a commit only once it has verified the upload and copied it into WSL
/// through the task bridge, piece by piece, and says nothing meanwhile: the
/// wait grows with the file and with the bridge's speed, so it is no
/// single message's silence. Meanwhile the phone keeps asking for
/// heartbeats, which must be answered within the receive's 3 s.
inline constexpr std::chrono::seconds ATTACHMENT_COMMIT_LIMIT{20};

/// Uploads `content` as `name` for `task_id`; the upload id once every
/// chunk is acknowledged (at once, without a chunk, for empty content).
/// Fails with "encrypted attachment begin failed (" or "encrypted
/// attachment chunk failed (" + code + "): " + message on an `error`.
Task<Result<std::string, AnyError>> upload_probe_attachment(ProbeSession& probe, const std::string& task_id,
                                                            std::string_view name,
                                                            std::span<const std::uint8_t> content);

/// Uploads the 36,864-byte "cancelled.txt" fixture and sends its commit;
/// returns as soon as the commit is sent, without waiting for its outcome.
Task<Result<void, AnyError>> begin_cancelled_attachment_commit(ProbeSession& probe, const std::string& task_id);

/// Uploads and commits the 36-byte "prompt-commit.txt" fixture; the
/// attachment id of its `attachment_ready`, within 20 s of the commit,
/// heartbeats answered meanwhile (read_while_alive).
Task<Result<std::string, AnyError>> commit_prompt_attachment(ProbeSession& probe, const std::string& task_id);

/// The Codex task `start_prompt_commit_task` launched.
struct PromptCommitTask {
  std::string task_id;
  std::string session;
};

/// Launches Codex in `cwd`; the task once its start is accepted and a
/// snapshot shows it running there, within 20 s of the launch.
Task<Result<PromptCommitTask, AnyError>> start_prompt_commit_task(ProbeSession& probe, const std::string& cwd);

/// Stops the task; succeeds once the stop is accepted and the latest
/// snapshot shows it stopped, within 15 s of the request.
Task<Result<void, AnyError>> stop_prompt_commit_task(ProbeSession& probe, const std::string& task_id);

}  // namespace dz::probe
