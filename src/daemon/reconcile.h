// The task reconciliation loop: keeps stored task states in line with the
// task bridge's tmux sessions, refreshes task launch's session-name cache
// and prunes old finished tasks once something stopped.
//
// Everything it touches comes in through ReconcileDeps so that tests can
// script the bridge and the timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "events/event_bus.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/task_store.h"
#include "wsl_bridge/bridge_error.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz {

struct ReconcileDeps {
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<EventBus> events;
  /// Sends list_sessions to the bridge.
  std::function<Task<Result<wsl_bridge::BridgePayload, wsl_bridge::BridgeError>>()> list_sessions;
  /// Replaces task launch's cache of the bridge's session names.
  std::function<Task<void>(std::set<std::string>, std::chrono::steady_clock::time_point)> replace_session_cache;
  /// True while this process runs a start job for the task: its session may
  /// not exist yet, so the loop must not judge it.
  std::function<bool(const std::string& task_id)> start_job_in_flight;
  /// Waits; tests replace it to record the pauses.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
};

namespace reconcile {
inline constexpr std::chrono::milliseconds kPassInterval{750};
inline constexpr std::chrono::milliseconds kBackoffStart{750};
inline constexpr std::chrono::milliseconds kBackoffMax{15000};
inline constexpr std::chrono::milliseconds kStoreErrorPause{5000};
inline constexpr std::chrono::milliseconds kIdlePause{15000};
inline constexpr std::int64_t kRetentionMs = 2'592'000'000;
}  // namespace reconcile

/// One pass. `backoff` carries between passes; returns the pause to take
/// before the next pass.
Task<std::chrono::milliseconds> reconcile_pass(ReconcileDeps& deps, std::chrono::milliseconds& backoff);

/// Runs passes forever.
Task<void> reconcile_tasks_loop(ReconcileDeps deps);

/// A sleep on the runtime's steady timer.
Task<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace dz
