// A daemon's peer side in miniature for the peer-session tests: real SQLite
// stores in a temporary directory, the real event bus, device registry,
// task manager, task launcher and live hub, optionally a task bridge; and
// test phones, each an admitted session driven through an in-memory
// transport with the phone's end of a real encrypted channel.
//
// Everything runs on the test binary's one io_context (test::run_task), so
// the phones and the sessions share its thread. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "control/control_envelope.h"
#include "devices/device_registry.h"
#include "e2ee_peer/memory_transport.h"
#include "e2ee_peer/peer_loop.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "platform/clock.h"
#include "platform/random.h"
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

namespace dz::test {

/// A task runtime that starts, stops and opens every task at once.
class AgreeingRuntime final : public TaskRuntime {
 public:
  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask&) override { co_return Result<void, TaskError>{}; }
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask&) override { co_return Result<void, TaskError>{}; }
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask&) override {
    co_return Result<void, TaskError>{};
  }
};

/// The holding test bridge (holding_bridge.cc) in a directory of its own:
/// replies to `held` commands wait until release().
class HoldingBridge {
 public:
  explicit HoldingBridge(std::vector<std::string> held = {}, std::string scrollback_text = "") {
    std::string list;
    for (const std::string& h : held) list += h + ",";
    spec_ = wsl_bridge::direct_bridge_command((bin_dir() / "peer_holding_bridge").string());
    spec_.args.clear();
    spec_.envs = {{"HOLD_COMMANDS", list},
                  {"HOLD_RELEASE", (dir_.path() / "release").string()},
                  {"SCRIPT_LOG", (dir_.path() / "log").string()},
                  {"SCROLLBACK_TEXT", scrollback_text}};
  }
  const wsl_bridge::BridgeLaunchSpec& spec() const { return spec_; }
  /// Sets one more variable of the bridge's environment (see
  /// holding_bridge.cc); before the bridge is attached.
  HoldingBridge& with_env(std::string name, std::string value) {
    spec_.envs.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  void release() const { write_file(dir_.path() / "release", ""); }
  /// How many requests of `command` reached the bridge.
  std::size_t seen(std::string_view command) const {
    std::string log = read_file(dir_.path() / "log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(std::string(command) + "\n", at)) != std::string::npos; ++at) {
      if (at == 0 || log[at - 1] == '\n') ++n;
    }
    return n;
  }

 private:
  ScopedTempDir dir_;
  wsl_bridge::BridgeLaunchSpec spec_;
};

class PeerWorld {
 public:
  explicit PeerWorld(std::size_t event_capacity = 512) {
    auto db = dir_.path() / "tavrin.db";
    auto device_store = SqliteDeviceStore::open(db);
    auto task_store = SqliteTaskStore::open(db);
    if (!device_store || !task_store) {
      ADD_FAILURE() << "stores did not open";
      return;
    }
    device_store_ = std::make_shared<SqliteDeviceStore>(std::move(*device_store));
    std::shared_ptr<TaskStore> tasks = std::make_shared<SqliteTaskStore>(std::move(*task_store));
    state.events = std::make_shared<EventBus>(event_capacity);
    state.devices = std::make_shared<DeviceRegistry>(device_store_, *state.events);
    state.tasks = std::make_shared<TaskManager>(std::make_shared<AgreeingRuntime>(), tasks, *state.events);
    state.live = std::make_shared<live::LiveHub>();
    state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, nullptr);
    state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(nullptr);
    std::filesystem::create_directories(attachments_dir());
    state.attachments = std::make_shared<attachments::AttachmentStore>(attachments_dir());
  }
  /// The attachment store's folder: staged uploads and committed files.
  std::filesystem::path attachments_dir() const { return dir_.path() / "attachments"; }
  ~PeerWorld() {
    if (pumps_) {
      run_task(shared_io_context(), [this]() -> Task<void> {
        pumps_->emit(boost::asio::cancellation_type::terminal);
        co_return;
      }());
    }
    if (state.bridge) run_task(shared_io_context(), wsl_bridge::shutdown_bridge_client(state.bridge));
  }
  PeerWorld(const PeerWorld&) = delete;
  PeerWorld& operator=(const PeerWorld&) = delete;

  /// Attaches a task bridge: the launcher, the terminal control and the
  /// scrollback capture use it.
  Task<void> attach_bridge(wsl_bridge::BridgeLaunchSpec spec) {
    auto client = co_await wsl_bridge::connect_bridge_client(std::move(spec));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
    if (!client) co_return;
    state.bridge = *client;
    state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, state.bridge);
    state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(state.bridge);
  }

  /// Tasks start as real tmux sessions through the attached bridge, and
  /// the live supervisor mirrors their screens into the hub. (Opening a
  /// terminal window is not available.)
  void run_tasks_on_bridge() {
    state.tasks = std::make_shared<TaskManager>(std::make_shared<wsl_bridge::WslTaskRuntime>(state.bridge, nullptr),
                                                state.tasks->store(), *state.events);
    state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, state.bridge);
    pumps_ = std::make_unique<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(shared_io_context(),
                          live::run_live_supervisor(state.tasks->store(), *state.live, state.bridge),
                          boost::asio::bind_cancellation_slot(pumps_->slot(), boost::asio::detached));
  }

  // Device changes. Each command is built here, as a named local: GCC 12
  // frees an aggregate temporary built inside a co_await expression twice.
  Task<DeviceRecord> register_device(const DeviceRecord& record) {
    DeviceCommand command = DeviceCommand::Register{record};
    co_return co_await save(std::move(command));
  }
  Task<DeviceRecord> approve(const std::string& id, bool allow = true) {
    DeviceCommand command = DeviceCommand::Approve{id, allow};
    co_return co_await save(std::move(command));
  }
  Task<DeviceRecord> revoke(const std::string& id) {
    DeviceCommand command = DeviceCommand::Revoke{id, true};
    co_return co_await save(std::move(command));
  }
  Task<void> remove(const std::string& id) {
    DeviceCommand command = DeviceCommand::Delete{id};
    co_await save(std::move(command));
  }
  /// Revokes in the store without announcing it on the bus, as if the
  /// announcement were lost or not yet delivered.
  Task<void> revoke_silently(const std::string& id) {
    DeviceCommand command = DeviceCommand::Revoke{id, true};
    auto outcome = co_await device_store_->apply_device_command(std::move(command));
    EXPECT_TRUE(outcome.ok());
  }

  /// A task stored as it is, bypassing the task manager.
  Task<ManagedTask> put_task(std::string session, TaskStatus status,
                             AgentProvider provider = AgentProvider::Codex) {
    TaskSpec spec;
    spec.session = std::move(session);
    spec.provider = provider;
    spec.project_name = spec.session;
    spec.working_directory = "/tmp";
    ManagedTask task = new_managed_task(std::move(spec));
    task.status = status;
    auto created = co_await state.tasks->store()->create_task(task);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
    co_return task;
  }

  AppState state;

 private:
  Task<DeviceRecord> save(DeviceCommand command) {
    auto outcome = co_await state.devices->save_device_record(std::move(command));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
    co_return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
  }

  ScopedTempDir dir_;
  std::shared_ptr<SqliteDeviceStore> device_store_;
  std::unique_ptr<boost::asio::cancellation_signal> pumps_;
};

/// One phone with an admitted session.
class TestPhone {
 public:
  explicit TestPhone(PeerWorld& world, std::string name = "Test phone") : world_(world), pair_(make_session_pair(name)) {}
  ~TestPhone() {
    if (ended_) return;
    // A test that failed half-way: end the session before its transport goes.
    transport_.hold_sends(false);
    transport_.push_close();
    run_task(shared_io_context(), wait_ended());
  }

  /// Registers the phone's device with `status`, subscribes to the bus as
  /// admission does, and starts the session loop.
  Task<void> start(DeviceStatus status = DeviceStatus::Allowed) {
    const DeviceRecord fresh = record_for(pair_.phone_peer);
    DeviceRecord record = co_await world_.register_device(fresh);
    if (status != DeviceStatus::Pending) record = co_await world_.approve(record.id, status == DeviceStatus::Allowed);
    start_with(record);
  }

  /// Starts the loop with `record` as admission read it and an event
  /// receiver subscribed beforehand (`events`, or a fresh one).
  void start_with(DeviceRecord record, std::optional<EventReceiver> events = std::nullopt) {
    device_ = record;
    AdmittedPeer admitted{world_.state,
                          std::move(pair_.desktop),
                          pair_.phone_peer,
                          std::move(record),
                          "-",
                          events ? std::move(*events) : world_.state.events->subscribe_events()};
    boost::asio::co_spawn(shared_io_context(), run_peer_loop(transport_, std::move(admitted)),
                          [this](std::exception_ptr e, Result<void, PeerSessionError> r) {
                            EXPECT_FALSE(e) << "the session threw";
                            ended_ = true;
                            if (!r) error_code_ = std::string(peer_session_error_code(r.error()));
                          });
  }

  /// Sends a request; its messageId.
  std::string send(control::ControlMessage body) {
    control::ControlEnvelope envelope = control::new_control_envelope(std::move(body));
    transport_.push_frame(phone_seal(pair_.phone, envelope));
    return envelope.message_id;
  }

  /// The next message from the desktop within `limit`; none (and a test
  /// failure) when nothing came.
  Task<std::optional<control::ControlEnvelope>> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<Bytes> frame = co_await transport_.next_sent_within(limit);
    EXPECT_TRUE(frame.has_value()) << "no message from the desktop within " << limit.count() << " ms";
    if (!frame) co_return std::nullopt;
    co_return phone_open(pair_.phone, *frame);
  }

  /// Receives and checks the type; the message's data.
  template <class M>
  Task<std::optional<M>> expect(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<control::ControlEnvelope> got = co_await receive(limit);
    if (!got) co_return std::nullopt;
    // Task pushes follow every task change and may come at any point.
    while (skip_task_pushes_ && std::holds_alternative<control::TaskSnapshot>(got->body)) {
      got = co_await receive(limit);
      if (!got) co_return std::nullopt;
    }
    const M* m = std::get_if<M>(&got->body);
    EXPECT_NE(m, nullptr) << "expected " << control::message_type_name(control::message_type(M{})) << ", got "
                          << control::message_type_name(control::message_type(got->body));
    if (!m) co_return std::nullopt;
    co_return *m;
  }
  /// Expects `error` {code, message}.
  Task<void> expect_error(std::string code, std::string message = "") {
    std::optional<control::Error> e = co_await expect<control::Error>();
    if (!e) co_return;
    EXPECT_EQ(e->code, code);
    if (!message.empty()) {
      EXPECT_EQ(e->message, message);
    }
  }
  /// A heartbeat round trip: everything sent before it has been received
  /// once this returns (the next message must be its acknowledgement).
  Task<void> sync() {
    std::string id = send(control::Heartbeat{});
    std::optional<control::Acknowledge> ack = co_await expect<control::Acknowledge>();
    if (ack) {
      EXPECT_EQ(ack->message_id, id);
    }
  }
  /// Closes from the phone's side and waits (bounded) for the session's end.
  Task<void> hang_up() {
    transport_.push_close();
    co_await wait_ended();
  }
  Task<void> wait_ended() {
    EXPECT_TRUE(co_await eventually([this] { return ended_; }, std::chrono::seconds(10)));
  }

  /// Lets expect() pass over task_snapshot pushes.
  void skip_task_pushes() { skip_task_pushes_ = true; }
  MemoryTransport& transport() { return transport_; }
  const PairedPeer& peer() const { return pair_.phone_peer; }
  const DeviceRecord& device() const { return device_; }
  bool ended() const { return ended_; }
  /// The session's error code, empty after an orderly end.
  const std::string& error_code() const { return error_code_; }

  static DeviceRecord record_for(const PairedPeer& peer) {
    DeviceRecord r;
    r.id = new_uuid_v4_string();
    r.name = peer.name;
    r.fingerprint = peer.fingerprint;
    r.public_key_base64 = peer.public_key_base64;
    r.created_at_ms = now_unix_ms();
    r.updated_at_ms = r.created_at_ms;
    return r;
  }

 private:
  PeerWorld& world_;
  SessionPair pair_;
  MemoryTransport transport_;
  DeviceRecord device_;
  bool ended_ = false;
  bool skip_task_pushes_ = false;
  std::string error_code_;
};

}  // namespace dz::test
