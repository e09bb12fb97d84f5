// A phone's attachments and prompts: begin_attachment and attachment_chunk
// (answered at once), commit_attachment and submit_prompt (run as the
// session's operation), the delivery that follows a checked prompt, and the
// release of a session's attachment scope when it ends.
#pragma once

#include <optional>
#include <string>

#include "control/control_envelope.h"
#include "e2ee_peer/peer_context.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_error.h"
#include "platform/result.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

/// The routes of begin_attachment, attachment_chunk, commit_attachment and
/// submit_prompt, for an authorised device: replies sent at once, and/or the
/// operation to put in flight (submit_prompt parks the slot's subscription
/// in it). Without an attachment store each is refused as storage
/// unavailable.
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_begin_attachment(PeerContext ctx,
                                                                                    control::ControlEnvelope envelope);
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_attachment_chunk(PeerContext ctx,
                                                                                    control::ControlEnvelope envelope);
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_commit_attachment(
    PeerContext ctx, control::ControlEnvelope envelope);
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_submit_prompt(PeerContext ctx,
                                                                                 control::ControlEnvelope envelope);

/// The delivery of a prompt that passed its checks; the operation holds
/// the parked slot value and yields PromptDelivery.
PeerOperation start_prompt_delivery(const AppState& app, PreparedPrompt prompt, TerminalSlot parked);

/// Called once when a session ends: its uploads and attachments are removed
/// in the background on `executor`, and the staged copies in WSL that no
/// delivery is using are withdrawn.
void release_peer_attachment_scope(const Executor& executor, const AppState& app, std::string peer_scope);

}  // namespace dz
