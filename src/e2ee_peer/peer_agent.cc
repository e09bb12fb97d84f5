#include "e2ee_peer/peer_agent.h"

#include <string>
#include <utility>

namespace dz {

// Until the agent readers are attached, every agent request is answered
// with a clear refusal in the form its request expects: task-bound requests
// with a task_request_error echoing their identifiers, the others with an
// error.
Task<AgentOperationResult> run_agent_operation(AppState app, AgentOperationRequest request) {
  (void)app;
  auto refuse_task = [](const std::string& request_id, const ManagedTask& task) {
    return AgentOperationResult{AgentOperationResult::Reply{task_request_error_reply(
        request_id, task.id, kPeerOperationUnavailableCode, kPeerOperationUnavailableMessage)}};
  };
  using R = AgentOperationRequest;
  if (auto* r = std::get_if<R::ConversationHistory>(&request.value)) co_return refuse_task(r->request_id, r->task);
  if (auto* r = std::get_if<R::TaskMonitorStatus>(&request.value)) co_return refuse_task(r->request_id, r->task);
  if (auto* r = std::get_if<R::ManagedProcessTree>(&request.value)) co_return refuse_task(r->request_id, r->task);
  co_return AgentOperationResult{AgentOperationResult::Reply{
      peer_error_message(kPeerOperationUnavailableCode, kPeerOperationUnavailableMessage)}};
}

}  // namespace dz
