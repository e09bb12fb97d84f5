// A daemon's peer side in miniature for the peer-session tests: real SQLite
// stores in a temporary directory, the real event bus, device registry,
// task manager, task launcher and live hub, optionally a task bridge; and
// test phones, each an admitted session driven through an in-memory
// transport with the phone's end of a real encrypted channel.
//
// Everything runs on the test binary's one io_context (test::run_task), so
// the phones and the sessions share its thread. Compiled once in
// peer_world.cc (dz_peer_test_world); only expect<M> is a template.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "control/control_envelope.h"
#include "devices/device_registry.h"
#include "e2ee_peer/holding_bridge.h"
#include "e2ee_peer/memory_transport.h"
#include "e2ee_peer/phone_identity.h"
#include "e2ee_peer/peer_loop.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "services/app_state.h"
#include "storage/device_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace boost::asio {
class cancellation_signal;
}

namespace dz::test {

/// A task runtime that starts, stops and opens every task at once.
class AgreeingRuntime final : public TaskRuntime {
 public:
  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask&) override;
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask&) override;
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask&) override;
};

class PeerWorld {
 public:
  explicit PeerWorld(std::size_t event_capacity = 512);
  /// The attachment store's folder: staged uploads and committed files.
  std::filesystem::path attachments_dir() const { return dir_.path() / "attachments"; }
  ~PeerWorld();
  PeerWorld(const PeerWorld&) = delete;
  PeerWorld& operator=(const PeerWorld&) = delete;

  /// Attaches a task bridge: the launcher, the terminal control and the
  /// scrollback capture use it.
  Task<void> attach_bridge(wsl_bridge::BridgeLaunchSpec spec);

  /// Tasks start as real tmux sessions through the attached bridge, and
  /// the live supervisor mirrors their screens into the hub. (Opening a
  /// terminal window is not available.)
  void run_tasks_on_bridge();

  // Device changes. Each command is built in these, as a named local: GCC
  // 12 frees an aggregate temporary built inside a co_await expression
  // twice.
  Task<DeviceRecord> register_device(const DeviceRecord& record);
  Task<DeviceRecord> approve(const std::string& id, bool allow = true);
  Task<DeviceRecord> revoke(const std::string& id);
  Task<void> remove(const std::string& id);
  /// Revokes in the store without announcing it on the bus, as if the
  /// announcement were lost or not yet delivered.
  Task<void> revoke_silently(const std::string& id);

  /// A task stored as it is, bypassing the task manager.
  Task<ManagedTask> put_task(std::string session, TaskStatus status, AgentProvider provider = AgentProvider::Codex);

  AppState state;
  const std::shared_ptr<SqliteDeviceStore>& device_store() const { return device_store_; }

 private:
  Task<DeviceRecord> save(DeviceCommand command);

  ScopedTempDir dir_;
  std::shared_ptr<SqliteDeviceStore> device_store_;
  std::unique_ptr<boost::asio::cancellation_signal> pumps_;
};

/// One phone with an admitted session.
class TestPhone {
 public:
  explicit TestPhone(PeerWorld& world, std::string name = "Test phone");
  ~TestPhone();

  /// Registers the phone's device with `status`, subscribes to the bus as
  /// admission does, and starts the session loop.
  Task<void> start(DeviceStatus status = DeviceStatus::Allowed);

  /// Starts the loop with `record` as admission read it and an event
  /// receiver subscribed beforehand (`events`, or a fresh one).
  void start_with(DeviceRecord record, std::optional<EventReceiver> events = std::nullopt);

  /// Sends a request; its messageId.
  std::string send(control::ControlMessage body);

  /// The next message from the desktop within `limit`; none (and a test
  /// failure) when nothing came.
  Task<std::optional<control::ControlEnvelope>> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// Receives and checks the type; the message's data.
  template <class M>
  Task<std::optional<M>> expect(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The type as a named local: GCC 12 frees a temporary record built
    // inside a co_await expression twice.
    const control::MessageType type = control::message_type(M{});
    std::optional<control::ControlEnvelope> got = co_await receive_as(type, limit);
    if (!got) co_return std::nullopt;
    M message = std::get<M>(std::move(got->body));
    co_return message;
  }
  /// Expects `error` {code, message}.
  Task<void> expect_error(std::string code, std::string message = "");
  /// A heartbeat round trip: everything sent before it has been received
  /// once this returns (the next message must be its acknowledgement).
  Task<void> sync();
  /// Closes from the phone's side and waits (bounded) for the session's end.
  Task<void> hang_up();
  Task<void> wait_ended();

  /// Lets expect() pass over task_snapshot pushes.
  void skip_task_pushes() { skip_task_pushes_ = true; }
  MemoryTransport& transport() { return transport_; }
  const PairedPeer& peer() const { return pair_.phone_peer; }
  const DeviceRecord& device() const { return device_; }
  bool ended() const { return ended_; }
  /// The session's error code, empty after an orderly end.
  const std::string& error_code() const { return error_code_; }

  static DeviceRecord record_for(const PairedPeer& peer);

 private:
  /// The next message (past task pushes when they are skipped) if it is of
  /// type `type`; none, and a test failure, otherwise.
  Task<std::optional<control::ControlEnvelope>> receive_as(control::MessageType type,
                                                           std::chrono::milliseconds limit);

  PeerWorld& world_;
  SessionPair pair_;
  MemoryTransport transport_;
  DeviceRecord device_;
  bool ended_ = false;
  bool skip_task_pushes_ = false;
  std::string error_code_;
};

}  // namespace dz::test

namespace dz {

/// Runs a peer test's scenario on the shared context; a scenario still
/// running after 60 s fails the test.
inline void run(Task<void> scenario) {
  test::run_task(test::shared_io_context(), std::move(scenario), std::chrono::seconds(60));
}

}  // namespace dz
