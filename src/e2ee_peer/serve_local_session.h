// serve_local_e2ee_session: the task body behind one accepted connection of
// the local endpoint "/v1/e2ee/session". It completes the WebSocket upgrade,
// runs the peer session over it and logs how an abnormal session ended.
#pragma once

#include <memory>

#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

struct LocalSocketUpgrade;

/// A failed upgrade (the client left) ends silently; a session that ends in
/// error after admission logs one WARN "E2EE session closed" with its code
/// (one that ends before is counted by run_e2ee_peer_session).
Task<void> serve_local_e2ee_session(SharedAppState state, std::unique_ptr<LocalSocketUpgrade> upgrade);

}  // namespace dz
