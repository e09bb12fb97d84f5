#include "e2ee_peer/peer_attachments.h"

#include <utility>

#include "e2ee_peer/peer_agent.h"
#include "e2ee_peer/peer_send.h"

namespace dz {

// Until attachment uploads are attached to the channel, each of their
// requests is refused with a clear error and nothing is stored.
Task<Result<std::optional<PeerOperation>, PeerSessionError>> handle_attachment_request(
    PeerContext ctx, control::ControlEnvelope envelope) {
  (void)envelope;
  auto sent = co_await send_peer_error(ctx.transport, ctx.session, kPeerOperationUnavailableCode,
                                       kPeerOperationUnavailableMessage);
  if (!sent) co_return std::move(sent).failure();
  co_return std::optional<PeerOperation>();
}

namespace {
Task<PeerOperationOutcome> undelivered(PreparedPrompt prompt, TerminalSlot parked) {
  (void)prompt;  // still armed: dropping it aborts the submission
  co_return PeerOperationOutcome{PeerOperationOutcome::PromptDelivery{2, std::move(parked)}};
}
}  // namespace

PeerOperation start_prompt_delivery(const AppState& app, PreparedPrompt prompt, TerminalSlot parked) {
  (void)app;
  return undelivered(std::move(prompt), std::move(parked));
}

void release_peer_attachment_scope(const AppState& app, std::string peer_scope) {
  (void)app;
  (void)peer_scope;
}

}  // namespace dz
