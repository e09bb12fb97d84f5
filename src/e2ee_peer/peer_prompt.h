// A phone's prompt for an agent: checked and prepared on the bridge by the
// submission task, re-checked by the session, then delivered by the
// delivery task. Both run detached beside their session (peer_spawned.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_store.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_spawned.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

/// Most UTF-16 code units of a prompt's text.
inline constexpr std::size_t kPromptTextMaxUnits = 8000;
/// Most bytes of a prompt's text, and of the prompt built from it.
inline constexpr std::size_t kPromptMaxBytes = 32'768;

/// The text typed into the agent: a block naming the attachments the agent
/// must read by path (for a Codex task only the documents: its images go as
/// ids), then the user's text or, when it is blank, a request chosen from
/// the attachments' kinds; the two parts separated by a blank line.
std::string build_attachment_prompt(bool not_codex, std::string_view text,
                                    const std::vector<attachments::StoredAttachment>& attachments);

/// The ids of the image attachments, in order.
std::vector<std::string> image_attachment_ids(const std::vector<attachments::StoredAttachment>& attachments);

/// Checks the request, resolves its attachments, builds the prompt and has
/// the bridge prepare it. `message_id` is the request's, echoed by a refusal
/// that names the task.
Task<PeerOperationOutcome::Prompt> submit_prompt_task(AppState app, std::string peer_scope, std::string message_id,
                                                      std::string task_id, std::string text,
                                                      std::vector<std::string> attachment_ids, SessionGone gone);

/// Has the bridge submit a prepared (disarmed) prompt: 0 delivered, 1 an
/// image of it was refused, 2 any other failure.
Task<int> deliver_prompt_task(AppState app, PreparedPrompt prompt);

}  // namespace dz
