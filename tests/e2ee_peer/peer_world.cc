/*
 * Builds a small daemon state over a temporary SQLite database and drives encrypted peer sessions
 * against it from simulated phones. Device changes normally go through the registry and task
 * changes through the manager, and both are given the same event bus, to which a session is
 * subscribed when it starts. A phone seals a message and pushes it into its transport; the spawned
 * session loop answers through that transport, and the phone opens and checks the answer. Sessions
 * keep a pointer to the world's state, so a world must outlive its phones. A bridge is optional
 * and has to be attached before tasks are moved onto it.
 */
#include "e2ee_peer/peer_world.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "attachments/attachment_store.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session_limits.h"
#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "wsl_bridge/runtime/control_runtime.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace dz::test {

// Reports success without doing anything, as the other two do, so a task manager on this runtime
// sees no start, stop or open fail and needs no bridge.
Task<Result<void, TaskError>> AgreeingRuntime::start_runtime_task(const ManagedTask&) {
  co_return Result<void, TaskError>{};
}
Task<Result<void, TaskError>> AgreeingRuntime::stop_runtime_task(const ManagedTask&) {
  co_return Result<void, TaskError>{};
}
Task<Result<void, TaskError>> AgreeingRuntime::open_runtime_terminal(const ManagedTask&) {
  co_return Result<void, TaskError>{};
}

// Both stores open the same database file. If either fails to open, the failure is recorded and
// the constructor returns before anything in `state` is set.
PeerWorld::PeerWorld(std::size_t event_capacity) {
  auto db = dir_.path() / "tavrin.db";
  auto device_store = SqliteDeviceStore::open(db);
  auto task_store = SqliteTaskStore::open(db);
  if (!device_store || !task_store) {
    ADD_FAILURE() << "stores did not open";
    return;
  }
  device_store_ = std::make_shared<SqliteDeviceStore>(std::move(*device_store));
  std::shared_ptr<TaskStore> tasks = std::make_shared<SqliteTaskStore>(std::move(*task_store));
  // The bus is made before the registry and the task manager because both are constructed with a
  // reference to it; the launcher in turn needs the manager.
  state.events = std::make_shared<EventBus>(event_capacity);
  state.peer_limits = std::make_shared<PeerSessionLimits>(shared_io_context().get_executor());
  state.devices = std::make_shared<DeviceRegistry>(device_store_, *state.events);
  state.tasks = std::make_shared<TaskManager>(std::make_shared<AgreeingRuntime>(), tasks, *state.events);
  state.live = std::make_shared<live::LiveHub>();
  // There is no bridge yet, so the launcher and the terminal control get null; attach_bridge()
  // replaces both.
  state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, nullptr);
  state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(nullptr);
  std::filesystem::create_directories(attachments_dir());
  state.attachments = std::make_shared<attachments::AttachmentStore>(attachments_dir());
}

PeerWorld::~PeerWorld() {
  if (pumps_) {
    // Emits from inside the io_context on which the supervisor was spawned. pumps_ is null unless
    // run_tasks_on_bridge() was called.
    run_task(shared_io_context(), [this]() -> Task<void> {
      pumps_->emit(boost::asio::cancellation_type::terminal);
      co_return;
    }());
  }
  // Comes after the cancellation because the supervisor was given this bridge to work with.
  if (state.bridge) run_task(shared_io_context(), wsl_bridge::shutdown_bridge_client(state.bridge));
}

Task<void> PeerWorld::attach_bridge(wsl_bridge::BridgeLaunchSpec spec) {
  auto client = co_await wsl_bridge::connect_bridge_client(std::move(spec));
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
  // A failed connection leaves the constructor's bridgeless launcher and terminal control in
  // place.
  if (!client) co_return;
  state.bridge = *client;
  // The task manager is left alone here: tasks stay on AgreeingRuntime until run_tasks_on_bridge()
  // swaps it.
  state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, state.bridge);
  state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(state.bridge);
}

// Call after attach_bridge(), since state.bridge is handed on as it is. The new manager takes over
// the old one's store, which is read before the assignment replaces that manager, so tasks stored
// earlier remain. The launcher is rebuilt because it was constructed with a reference to the old
// manager.
void PeerWorld::run_tasks_on_bridge() {
  state.tasks = std::make_shared<TaskManager>(std::make_shared<wsl_bridge::WslTaskRuntime>(state.bridge, nullptr),
                                              state.tasks->store(), *state.events);
  state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, state.bridge);
  // The signal must exist before the spawn binds its slot and must outlive the detached
  // supervisor, so it is a member; emitting it is how ~PeerWorld() asks the supervisor to stop.
  pumps_ = std::make_unique<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(shared_io_context(), live::run_live_supervisor(state.tasks->store(), *state.live, state.bridge),
                        boost::asio::bind_cancellation_slot(pumps_->slot(), boost::asio::detached));
}

Task<DeviceRecord> PeerWorld::register_device(const DeviceRecord& record) {
  DeviceCommand command = DeviceCommand::Register{record};
  co_return co_await save(std::move(command));
}

Task<DeviceRecord> PeerWorld::approve(const std::string& id, bool allow) {
  DeviceCommand command = DeviceCommand::Approve{id, allow};
  co_return co_await save(std::move(command));
}

Task<DeviceRecord> PeerWorld::revoke(const std::string& id) {
  DeviceCommand command = DeviceCommand::Revoke{id, true};
  co_return co_await save(std::move(command));
}

Task<void> PeerWorld::remove(const std::string& id) {
  DeviceCommand command = DeviceCommand::Delete{id};
  co_await save(std::move(command));
}

// Sends the same command as revoke(), but straight to the store instead of through the registry,
// which is the one that was given the bus.
Task<void> PeerWorld::revoke_silently(const std::string& id) {
  DeviceCommand command = DeviceCommand::Revoke{id, true};
  auto outcome = co_await device_store_->apply_device_command(std::move(command));
  EXPECT_TRUE(outcome.ok());
}

Task<ManagedTask> PeerWorld::put_task(std::string session, TaskStatus status, AgentProvider provider) {
  TaskSpec spec;
  spec.session = std::move(session);
  spec.provider = provider;
  // Copies from spec.session because the parameter has already been moved from.
  spec.project_name = spec.session;
  spec.working_directory = "/tmp";
  ManagedTask task = new_managed_task(std::move(spec));
  // Set after new_managed_task() so that the caller's status replaces whatever the new task began
  // with.
  task.status = status;
  auto created = co_await state.tasks->store()->create_task(task);
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
  co_return task;
}

Task<DeviceRecord> PeerWorld::save(DeviceCommand command) {
  auto outcome = co_await state.devices->save_device_record(std::move(command));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  // A failed command, or one whose outcome carries no record, yields a default DeviceRecord; the
  // test goes on after the recorded failure.
  co_return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
}

// The whole handshake is run here in process, so both session ends are ready before the loop
// starts.
TestPhone::TestPhone(PeerWorld& world, std::string name) : world_(world), pair_(make_session_pair(name)) {}

// ended_ is set only by the session's completion handler, so a phone must have been started, or
// the wait here can only run out. The loop uses transport_ by reference and the handler captures
// `this`, which is why the session has to end before the members are destroyed.
TestPhone::~TestPhone() {
  if (ended_) return;
  // A test that failed half-way: end the session before its transport goes.
  transport_.hold_sends(false);
  transport_.push_close();
  run_task(shared_io_context(), wait_ended());
}

Task<void> TestPhone::start(DeviceStatus status) {
  const DeviceRecord fresh = record_for(pair_.phone_peer);
  DeviceRecord record = co_await world_.register_device(fresh);
  // Pending keeps the record as registered. Allowed becomes approve(id, true), and any other
  // status becomes approve(id, false).
  if (status != DeviceStatus::Pending) record = co_await world_.approve(record.id, status == DeviceStatus::Allowed);
  start_with(record);
}

// Can be used once per phone, because the desktop's end of the channel is moved into the session.
// device_ is copied first, since `record` is moved as well. Without a given receiver the
// subscription is made here, before the loop is spawned, so events published between the two are
// not missed.
void TestPhone::start_with(DeviceRecord record, std::optional<EventReceiver> events) {
  device_ = record;
  AdmittedPeer admitted{&world_.state,
                        std::move(pair_.desktop),
                        pair_.phone_peer,
                        std::move(record),
                        "-",
                        events ? std::move(*events) : world_.state.events->subscribe_events()};
  boost::asio::co_spawn(shared_io_context(), run_peer_loop(transport_, std::move(admitted)),
                        [this](std::exception_ptr e, Result<void, PeerSessionError> r) {
                          EXPECT_FALSE(e) << "the session threw";
                          // Set even when the session threw, so wait_ended() need not time out.
                          // error_code_ follows in the same handler without a suspension, so a
                          // coroutine on this thread sees both together.
                          ended_ = true;
                          if (!r) error_code_ = std::string(peer_session_error_code(r.error()));
                        });
}

// The envelope's id is what the desktop's acknowledgement is matched against in sync().
std::string TestPhone::send(control::ControlMessage body) {
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(body));
  transport_.push_frame(phone_seal(pair_.phone, envelope));
  return envelope.message_id;
}

Task<std::optional<control::ControlEnvelope>> TestPhone::receive(std::chrono::milliseconds limit) {
  std::optional<Bytes> frame = co_await transport_.next_sent_within(limit);
  EXPECT_TRUE(frame.has_value()) << "no message from the desktop within " << limit.count() << " ms";
  if (!frame) co_return std::nullopt;
  co_return phone_open(pair_.phone, *frame);
}

// `limit` applies to each receive, not to the whole call: with 5 s and two task pushes arriving
// after 4 s each, the wait can reach 13 s. While pushes are skipped, a TaskSnapshot cannot be
// expected, as it would be passed over too.
Task<std::optional<control::ControlEnvelope>> TestPhone::receive_as(control::MessageType type,
                                                                    std::chrono::milliseconds limit) {
  std::optional<control::ControlEnvelope> got = co_await receive(limit);
  if (!got) co_return std::nullopt;
  // Task pushes follow every task change and may come at any point.
  while (skip_task_pushes_ && std::holds_alternative<control::TaskSnapshot>(got->body)) {
    got = co_await receive(limit);
    if (!got) co_return std::nullopt;
  }
  const control::MessageType received = control::message_type(got->body);
  EXPECT_EQ(received, type) << "expected " << control::message_type_name(type) << ", got "
                            << control::message_type_name(received);
  // A message of the wrong type has been consumed by now and is dropped. Returning none keeps
  // expect() from calling std::get on the wrong alternative, which would throw.
  if (received != type) co_return std::nullopt;
  co_return got;
}

Task<void> TestPhone::expect_error(std::string code, std::string message) {
  std::optional<control::Error> e = co_await expect<control::Error>();
  if (!e) co_return;
  EXPECT_EQ(e->code, code);
  // An empty `message` means that only the code is compared.
  if (!message.empty()) {
    EXPECT_EQ(e->message, message);
  }
}

Task<void> TestPhone::sync() {
  std::string id = send(control::Heartbeat{});
  std::optional<control::Acknowledge> ack = co_await expect<control::Acknowledge>();
  if (ack) {
    EXPECT_EQ(ack->message_id, id);
  }
}

Task<void> TestPhone::hang_up() {
  transport_.push_close();
  co_await wait_ended();
}

Task<void> TestPhone::wait_ended() {
  // Running out of time is a test failure, not an exception, so the caller continues.
  EXPECT_TRUE(co_await eventually([this] { return ended_; }, std::chrono::seconds(10)));
}

// Each call makes a new id, so two records for one peer differ in id but share fingerprint and
// public key. Both timestamps come from one clock reading and are therefore equal.
DeviceRecord TestPhone::record_for(const PairedPeer& peer) {
  DeviceRecord r;
  r.id = new_uuid_v4_string();
  r.name = peer.name;
  r.fingerprint = peer.fingerprint;
  r.public_key_base64 = peer.public_key_base64;
  r.created_at_ms = now_unix_ms();
  r.updated_at_ms = r.created_at_ms;
  return r;
}

}  // namespace dz::test
