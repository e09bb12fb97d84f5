// The live supervisor and its pumps: keep the LiveHub fed with the screens
// of every task session that is starting or running, watched or not.
//
// The supervisor wakes every 750 ms, reads the active tasks, prunes hub
// entries of sessions that are gone and starts one pump per session that
// has none. A pump captures the screen through the task bridge, hands it to
// the hub, then long-polls the bridge (wait_for_change, 5 s) for the next
// change, until the session no longer runs. Bridge failures never end a
// pump: it retries every 900 ms. Nothing is logged.
//
// Both are detached coroutines on the caller's executor; the pump registry
// (which sessions have a pump) is shared only between the supervisor and
// its pumps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "live/live_hub.h"
#include "platform/async_mutex.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/task_store.h"
#include "wsl_bridge/bridge_error.h"

namespace dz::wsl_bridge {
class BridgeClient;
}

namespace dz::live {

inline constexpr std::chrono::milliseconds kLiveSupervisorInterval{750};
inline constexpr std::uint16_t kLiveCaptureLines = 160;
inline constexpr std::uint16_t kLiveWaitMs = 5000;
/// After a change, output usually comes in bursts; this lets it settle.
inline constexpr std::chrono::milliseconds kLiveChangePause{35};
inline constexpr std::chrono::milliseconds kLiveRetryPause{900};

/// Session names that have a pump. A name is added by the supervisor before
/// it spawns the pump and removed by that pump as its last act.
struct LivePumpRegistry {
  AsyncMutex mu;
  std::set<std::string> sessions;  // guarded by mu

  /// A copy of the names, taken under the lock.
  Task<std::set<std::string>> snapshot();
};

/// Runs until the process ends (or the awaiting coroutine is cancelled).
/// `registry` is for tests that want to see the pumps; a fresh one when
/// null.
Task<void> run_live_supervisor(std::shared_ptr<TaskStore> store, LiveHub hub,
                               std::shared_ptr<wsl_bridge::BridgeClient> bridge,
                               std::shared_ptr<LivePumpRegistry> registry = nullptr);

/// Pumps one session into the hub; returns once the session stopped, after
/// removing its name from `registry`.
Task<void> run_live_pump(std::string session, std::shared_ptr<wsl_bridge::BridgeClient> bridge, LiveHub hub,
                         std::shared_ptr<LivePumpRegistry> registry);

/// The session's screen (160 lines) and whether it runs; a reply other than
/// `screen` is InvalidResponse.
Task<Result<std::pair<std::string, bool>, wsl_bridge::BridgeError>> capture_live_screen(
    std::shared_ptr<wsl_bridge::BridgeClient> bridge, std::string session);

}  // namespace dz::live
