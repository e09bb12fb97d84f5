// AppState: the one record of shared services of a running `serve`.
//
// Built once by run_serve. Whatever runs inside its caller borrows it
// (`const AppState&`). What may outlive its caller holds it: a door's
// routes and the sessions they start share one SharedAppState (each request
// or session frame holds the pointer and lends the record to what it
// calls), and a task a peer session leaves running behind it (a commit, a
// prompt, an operation the session may drop) owns a copy made where it is
// spawned (`clone_app_state`). Apart from two short texts every member is
// a shared handle, so every holder reaches the same stores, bus, task
// manager, identity and bridge. Nothing here changes after construction;
// members change only through the services they point to.
//
// Header-only on purpose: the local API and the peer sessions hold it, so
// it sits below them even though run_serve, above them, builds it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tasks/terminal_input_locks.h"

namespace dz {

class DeviceRegistry;
class EventBus;
class TaskManager;
class TaskLauncher;
class ResumeCredentialStore;
class E2eeContext;
class PeerSessionLimits;
namespace history {
class CodexHistoryService;
}
namespace attachments {
class AttachmentStore;
}
namespace live {
class LiveHub;
}
class TerminalControl;
namespace wsl_bridge {
class BridgeClient;
}  // namespace wsl_bridge

struct AppState {
  std::string wsl_distro;
  /// The bridge's home directory when it passed the project-directory check.
  std::optional<std::string> default_working_directory;
  std::shared_ptr<DeviceRegistry> devices;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<TaskManager> tasks;
  /// The live terminal mirror (hub and per-session pumps).
  std::shared_ptr<live::LiveHub> live;
  /// Terminal text, keys and sizes for a running task.
  std::shared_ptr<TerminalControl> terminal;
  /// The per-session input lock that every door typing into a terminal
  /// takes (the local API and the phones' control plane). Made with the
  /// state, so every copy, and so both doors, share the one instance.
  std::shared_ptr<TerminalInputLocks> input_locks = std::make_shared<TerminalInputLocks>();
  std::shared_ptr<E2eeContext> e2ee;
  std::shared_ptr<ResumeCredentialStore> resume_credentials;
  std::shared_ptr<TaskLauncher> launcher;
  std::shared_ptr<history::CodexHistoryService> history;
  std::shared_ptr<attachments::AttachmentStore> attachments;
  /// The bounds the phones' peer sessions share: unfinished handshakes,
  /// their rate, sessions per device, the log of unadmitted ends.
  std::shared_ptr<PeerSessionLimits> peer_limits;
  /// Present exactly when a task bridge is attached.
  std::shared_ptr<wsl_bridge::BridgeClient> bridge;
};

/// A member-by-member copy (each handle gains one more holder), for a task
/// that outlives the caller lending it the state.
inline AppState clone_app_state(const AppState& state) { return state; }

/// The state a door's routes and sessions share: one holder per request or
/// session, where a copy would add one per handle.
using SharedAppState = std::shared_ptr<const AppState>;

inline SharedAppState share_app_state(const AppState& state) { return std::make_shared<const AppState>(state); }

}  // namespace dz
