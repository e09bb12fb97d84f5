/*
 * Two cooperating loops feed the hub. The scan loop reads the active tasks, prunes the hub and
 * claims a registry name for each starting or running session before spawning its pump. That pump
 * alternates between capturing the screen into the hub and waiting on the bridge for the next
 * change. The registry's name set ties the two together: a name present means a pump is spawned or
 * running, so it must be erased on a normal end and after an exception alike.
 */
#include "live/live_supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "platform/clock.h"
#include "platform/spawn_end.h"
#include "tasks/task_manager.h"
#include "wsl_bridge/bridge_client.h"

namespace dz::live {

namespace asio = boost::asio;
namespace bridge = wsl_bridge;
using Clock = std::chrono::steady_clock;

namespace {

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes an absolute time so that the length of a scan does not shift the schedule; a time already
// past completes at once.
Task<void> pause_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> forget_pump(LivePumpRegistry& registry, const std::string& session) {
  AsyncMutexGuard g = co_await registry.mu.lock();
  registry.sessions.erase(session);
}

// Owns its arguments because it runs detached, after the completion handler that started it is
// gone; forget_pump takes references and suits only callers that keep them alive while awaiting.
Task<void> forget_pump_owned(std::shared_ptr<LivePumpRegistry> registry, std::string session) {
  co_await forget_pump(*registry, session);
}

// True when the session was not yet registered (and now is).
Task<bool> claim_pump(LivePumpRegistry& registry, const std::string& session) {
  AsyncMutexGuard g = co_await registry.mu.lock();
  // Test and insert are one step under the lock, so two callers can't both claim the same session.
  co_return registry.sessions.insert(session).second;
}

}  // namespace

Task<std::set<std::string>> LivePumpRegistry::snapshot() {
  AsyncMutexGuard g = co_await mu.lock();
  co_return sessions;
}

Task<Result<std::pair<std::string, bool>, bridge::BridgeError>> capture_live_screen(
    std::shared_ptr<bridge::BridgeClient> client, std::string session) {
  bridge::BridgeCommand capture = bridge::command::CaptureScreen{std::move(session), kLiveCaptureLines};
  auto reply = co_await bridge::send_bridge_request(std::move(client), std::move(capture));
  if (!reply) co_return std::move(reply).failure();
  auto* screen = std::get_if<bridge::payload::Screen>(&*reply);
  if (!screen) co_return fail(bridge::BridgeError::invalid_response());
  co_return std::pair<std::string, bool>{std::move(screen->text), screen->running};
}

Task<void> run_live_pump(std::string session, std::shared_ptr<bridge::BridgeClient> client, LiveHub hub,
                         std::shared_ptr<LivePumpRegistry> registry) {
  // Advances only on a valid SessionChanged reply, so a retry after a failure waits from the last
  // sequence seen.
  std::uint64_t after_sequence = 0;
  for (;;) {
    auto captured = co_await capture_live_screen(client, session);
    if (!captured) {
      co_await pause(kLiveRetryPause);
      continue;
    }
    const bool running = captured->second;
    (void)hub.update_live_screen(session, std::move(captured->first), running);
    if (!running) break;

    bridge::BridgeCommand wait = bridge::command::WaitForChange{session, after_sequence, kLiveWaitMs};
    auto reply = co_await bridge::send_bridge_request(client, std::move(wait));
    const auto* changed = reply ? std::get_if<bridge::payload::SessionChanged>(&*reply) : nullptr;
    // Null covers both a failed request and a reply of another type. The retry starts with a fresh
    // capture, so the hub catches up on what changed meanwhile.
    if (!changed) {
      co_await pause(kLiveRetryPause);
      continue;
    }
    after_sequence = changed->sequence;
    if (changed->running) {
      if (changed->changed) co_await pause(kLiveChangePause);
      continue;
    }
    // The session ended: one last screen, shown as stopped.
    auto last = co_await capture_live_screen(client, session);
    // Passes false whatever the capture reports, since the bridge has already said that the
    // session ended.
    if (last) (void)hub.update_live_screen(session, std::move(last->first), false);
    break;
  }
  // Gives up this coroutine's client reference before the name disappears from the registry.
  client.reset();
  co_await forget_pump(*registry, session);
}

Task<void> run_live_supervisor(std::shared_ptr<TaskStore> store, LiveHub hub,
                               std::shared_ptr<bridge::BridgeClient> client,
                               std::shared_ptr<LivePumpRegistry> registry) {
  if (!registry) registry = std::make_shared<LivePumpRegistry>();
  (void)co_await store->prune_finished_tasks(now_unix_ms() - kFinishedTaskRetentionMs);
  const Executor ex = co_await asio::this_coro::executor;

  Clock::time_point next = Clock::now();
  for (;;) {
    co_await pause_until(next);
    // Ticks missed while a scan ran long are skipped, not fired in a burst.
    const Clock::time_point now = Clock::now();
    // Steps along the fixed grid: with next at 0 ms and now at 1600 ms it passes 750 and 1500 and
    // stops at 2250.
    do {
      next += kLiveSupervisorInterval;
    } while (next <= now);

    auto active = co_await store->list_active_tasks();
    // A failed read must not reach the prune, where an empty keep set would make idle entries look
    // abandoned.
    if (!active) continue;
    std::set<std::string> keep;
    for (const ManagedTask& t : *active) keep.insert(t.spec.session);
    (void)hub.prune_live_sessions(keep);

    for (const ManagedTask& t : *active) {
      // A stopping task keeps its hub entry but gets no new pump.
      if (t.status != TaskStatus::Starting && t.status != TaskStatus::Running) continue;
      if (!co_await claim_pump(*registry, t.spec.session)) continue;
      // The handler copies the session name because `t` belongs to this tick's list, which is gone
      // before the pump ends.
      asio::co_spawn(ex, run_live_pump(t.spec.session, client, hub, registry),
                     [ex, registry, session = t.spec.session](std::exception_ptr e) {
                       // A pump that ended by throwing has not removed its
                       // name; do it here so that the next tick restarts it.
                       if (!e) return;
                       LogFailedEnd{"live terminal pump"}(e);
                       asio::co_spawn(ex, forget_pump_owned(registry, session), LogFailedEnd{"live pump release"});
                     });
    }
  }
}

}  // namespace dz::live
