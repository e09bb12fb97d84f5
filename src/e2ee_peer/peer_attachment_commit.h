// The commit of a phone's upload: verify it, copy it through the task bridge
// into WSL, record it with the Linux path the bridge chose, and delete the
// local copy. Runs as a detached task beside its session (see
// peer_spawned.h): a session that goes away meanwhile gets nothing, and
// whatever was made in WSL for it is withdrawn.
#pragma once

#include <string>

#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_spawned.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

/// Takes the pending upload (of this scope only), verifies it on the
/// blocking pool, stages it in WSL, records it and deletes the local file.
/// Every failure after staging began sends abort_attachment_stage; a file
/// that is not recorded is deleted.
Task<PeerOperationOutcome::Commit> commit_attachments_task(AppState app, std::string peer_scope,
                                                           std::string upload_id, SessionGone gone);

/// abort_attachment_stage for `attachment_id` when a bridge is attached;
/// the answer is ignored.
Task<void> abort_stage_request(std::shared_ptr<wsl_bridge::BridgeClient> bridge, std::string attachment_id);

}  // namespace dz
