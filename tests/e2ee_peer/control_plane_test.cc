/*
 * Checks how the control plane answers a phone's messages and what reaches the stores and the
 * terminal on the way. The fixture holds a PeerWorld, a recording terminal and one phone; requests
 * mostly go through answer(), which runs the handler to its end and boils the reply down to a
 * short string. A phone without an approved record is refused, so tests of other checks call
 * add_device first. Two tests need operations to overlap: one holds a database commit, the other
 * keeps a gate closed, and both wait until the blocked side is known to be there.
 */
#include "e2ee_peer/control_plane.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "e2ee_peer/peer_world.h"
#include "platform/async_mutex.h"
#include "secure_channel/base64url.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::PeerWorld;
using test::TestPhone;

/// Terminal control that records what reached it.
class RecordingTerminal final : public TerminalControl {
 public:
  Task<Result<void, control::ControlErrorCode>> send_terminal_text(const ManagedTask&, std::string text) override {
    texts.push_back(std::move(text));
    co_return Result<void, control::ControlErrorCode>{};
  }
  Task<Result<void, control::ControlErrorCode>> send_terminal_key(const ManagedTask&, std::uint8_t key) override {
    keys.push_back(key);
    co_return Result<void, control::ControlErrorCode>{};
  }
  Task<Result<void, control::ControlErrorCode>> set_terminal_size(const ManagedTask&, std::uint16_t c,
                                                                   std::uint16_t r) override {
    sizes.emplace_back(c, r);
    co_return Result<void, control::ControlErrorCode>{};
  }
  std::vector<std::string> texts;
  std::vector<std::uint8_t> keys;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
};

/// Terminal control whose text and key calls wait at a gate the test holds.
class GatedTerminal final : public TerminalControl {
 public:
  Task<Result<void, control::ControlErrorCode>> send_terminal_text(const ManagedTask&, std::string) override {
    co_return co_await pass();
  }
  Task<Result<void, control::ControlErrorCode>> send_terminal_key(const ManagedTask&, std::uint8_t) override {
    co_return co_await pass();
  }
  Task<Result<void, control::ControlErrorCode>> set_terminal_size(const ManagedTask&, std::uint16_t,
                                                                   std::uint16_t) override {
    co_return Result<void, control::ControlErrorCode>{};
  }
  // Logs "phone begins" before it waits for the gate and "phone ends" once through. A test that
  // holds the gate can thus see from the log that the call has arrived and is still in progress.
  Task<Result<void, control::ControlErrorCode>> pass() {
    log.push_back("phone begins");
    AsyncMutexGuard through = co_await gate.lock();
    log.push_back("phone ends");
    co_return Result<void, control::ControlErrorCode>{};
  }
  AsyncMutex gate;
  std::vector<std::string> log;
};

/// Holds the device store's next commit until released (or for at most
/// 20 s, so that a product that waits for it fails the test instead of
/// hanging it): the write is under way, the store's connection taken.
class HeldDeviceWrite {
 public:
  // The hook is installed under the connection's lock, which is given up when the constructor
  // returns; the write to be held needs that connection itself.
  explicit HeldDeviceWrite(const SqliteDeviceStore& store) : connection_(store.connection()) {
    StoreConnection::Lock lock(*connection_);
    sqlite3_commit_hook(lock.connection().raw(), &HeldDeviceWrite::on_commit, this);
  }
  // The release must come first: a commit waiting in the hook keeps the connection taken, and the
  // lock below would wait for it. The hook is then removed under the lock, so that no later commit
  // calls into a destroyed object.
  ~HeldDeviceWrite() {
    release();
    StoreConnection::Lock lock(*connection_);
    sqlite3_commit_hook(lock.connection().raw(), nullptr, nullptr);
  }
  HeldDeviceWrite(const HeldDeviceWrite&) = delete;
  HeldDeviceWrite& operator=(const HeldDeviceWrite&) = delete;

  bool holding() const { return holding_; }
  // Lasting: released_ is not set back, so commits after this pass through the hook without
  // waiting.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // SQLite calls this on the thread that commits, just before the commit takes effect. The wait
  // gives up mu_ while it sleeps, which lets release() take it. Returning 0 lets the commit go on;
  // any other value would turn it into a rollback.
  static int on_commit(void* self) {
    auto* held = static_cast<HeldDeviceWrite*>(self);
    std::unique_lock lock(held->mu_);
    held->holding_ = true;
    held->cv_.wait_for(lock, std::chrono::seconds(20), [held] { return held->released_; });
    held->holding_ = false;
    return 0;
  }

  StoreHandle connection_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic because holding() reads it without mu_ while the committing thread writes it.
  std::atomic<bool> holding_ = false;
};

class ControlPlaneTest : public ::testing::Test {
 protected:
  // The phone has an identity here but no device record yet; tests that need an authorised phone
  // call add_device.
  ControlPlaneTest() {
    terminal_ = std::make_shared<RecordingTerminal>();
    world_.state.terminal = terminal_;
    peer_ = test::make_session_pair().phone_peer;
  }

  template <class T>
  T run(Task<T> task) {
    return test::run_task(test::shared_io_context(), std::move(task));
  }

  // Registers the peer and returns the record as the last command left it. With nullopt the device
  // stays as registration made it; a value is passed on to approve as a second command.
  DeviceRecord add_device(const PairedPeer& peer, std::optional<bool> approve) {
    const DeviceRecord fresh = TestPhone::record_for(peer);
    DeviceRecord record = run(world_.register_device(fresh));
    if (approve) record = run(world_.approve(record.id, *approve));
    return record;
  }

  /// The reply's error code, "ack", "none" or the type name.
  std::string answer(control::ControlMessage body, const PairedPeer* as = nullptr) {
    ControlEnvelope request = control::new_control_envelope(std::move(body));
    // Kept before the request is moved into the handler, to check below that an acknowledgement
    // names this very request. One that names another gives "ack-of-other" and fails a test that
    // expects "ack".
    const std::string id = request.message_id;
    std::optional<ControlEnvelope> reply =
        run(handle_control_message(control_plane_of(world_.state), as ? *as : peer_, std::move(request)));
    if (!reply) return "none";
    if (const auto* e = std::get_if<control::Error>(&reply->body)) return e->code;
    if (const auto* a = std::get_if<control::Acknowledge>(&reply->body)) return a->message_id == id ? "ack" : "ack-of-other";
    return std::string(control::message_type_name(control::message_type(reply->body)));
  }

  ManagedTask task(const std::string& session, TaskStatus status) { return run(world_.put_task(session, status)); }

  // A spec with defaults, so that a case spells out just the fields it is about.
  static TaskSpec spec(std::string session = "codex-phone", std::string project = "phone",
                       std::string dir = "/home/me/project") {
    return TaskSpec{std::move(session), AgentProvider::Codex, std::move(project), std::move(dir), std::nullopt,
                    CodexPermissionMode::Inherit};
  }

  PeerWorld world_;
  std::shared_ptr<RecordingTerminal> terminal_;
  PairedPeer peer_;
};

// Follows one phone through no record, registered, approved and revoked, and expects each change
// to show in its next answer. Nothing is reconnected in between: the same PairedPeer is used
// throughout.
TEST_F(ControlPlaneTest, AuthorisationReadsTheStoreOnEveryRequest) {
  // No record with the fingerprint yet.
  EXPECT_EQ(answer(control::Heartbeat{}), "device_pending_approval");
  DeviceRecord record = add_device(peer_, std::nullopt);
  EXPECT_EQ(answer(control::Heartbeat{}), "device_pending_approval");
  EXPECT_EQ(answer(control::Acknowledge{"x"}), "device_pending_approval");
  run(world_.approve(record.id));
  EXPECT_EQ(answer(control::Heartbeat{}), "ack");
  // An approved phone's acknowledgement gets no reply at all, while the same message was refused
  // with an error before the approval.
  EXPECT_EQ(answer(control::Acknowledge{"x"}), "none");
  run(world_.revoke(record.id));
  EXPECT_EQ(answer(control::Heartbeat{}), "device_revoked");

  // The fingerprint of an allowed record with another key.
  PairedPeer impostor = test::make_session_pair().phone_peer;
  // Registered and approved with its own key; the key is swapped afterwards in the peer alone. The
  // fingerprint therefore still finds an allowed record, and the differing key is what gets
  // refused.
  add_device(impostor, true);
  impostor.public_key_base64 = peer_.public_key_base64;
  EXPECT_EQ(answer(control::Heartbeat{}, &impostor), "device_identity_mismatch");

  PairedPeer blank = peer_;
  // A space and U+3000, the ideographic space: not empty, yet blank. The phone was revoked above,
  // so invalid_peer instead of device_revoked also shows that the peer's own fields are checked
  // before its record's status.
  blank.name = " \u3000";
  EXPECT_EQ(answer(control::Heartbeat{}, &blank), "invalid_peer");
}

TEST_F(ControlPlaneTest, AHeartbeatIsAnsweredDuringAnotherDevicesWriteAndSeesEveryChangeOnceWritten) {
  DeviceRecord record = add_device(peer_, true);
  EXPECT_EQ(answer(control::Heartbeat{}), "ack");

  // Another phone pairs; its registration's commit is held.
  const PairedPeer newcomer = test::make_session_pair().phone_peer;
  {
    // Lives just for this block, so the hook is gone before the revocations and approvals further
    // down write to the same store.
    HeldDeviceWrite held(*world_.device_store());
    bool registered = false;
    const ControlPlane plane = control_plane_of(world_.state);  // borrowed by the registration
    // The coroutine borrows plane and the callback refers to registered, both locals of this
    // block. The wait for registered at the block's end keeps them alive until the registration is
    // through.
    boost::asio::co_spawn(test::shared_io_context(), register_paired_device(plane, newcomer),
                          [&](std::exception_ptr, Result<DeviceCommandOutcome, control::ControlErrorCode> r) {
                            EXPECT_TRUE(r.ok());
                            registered = true;
                          });
    // Without this wait the heartbeat could be answered before the write had begun, and the test
    // would prove nothing.
    run([&]() -> Task<void> { EXPECT_TRUE(co_await test::eventually([&] { return held.holding(); })); }());
    EXPECT_EQ(answer(control::Heartbeat{}), "ack");
    // Had the heartbeat waited for the write, the hook would have run into its 20 s limit and
    // cleared holding_ before the answer came. The answer alone is not enough; the commit must
    // still be held after it.
    EXPECT_TRUE(held.holding()) << "the heartbeat waited for the other device's write";
    held.release();
    run([&]() -> Task<void> { EXPECT_TRUE(co_await test::eventually([&] { return registered; })); }());
  }
  // Once written, the newcomer is known at once, and every change of a
  // device reaches that device's next message.
  EXPECT_EQ(answer(control::Heartbeat{}, &newcomer), "device_pending_approval");
  run(world_.revoke(record.id));
  EXPECT_EQ(answer(control::Heartbeat{}), "device_revoked");
  run(world_.approve(record.id));
  EXPECT_EQ(answer(control::Heartbeat{}), "ack");
  run(world_.revoke(record.id));
  // Deleting the record also drops the revocation: the phone is then answered like an unknown one,
  // with device_pending_approval and not device_revoked.
  run(world_.remove(record.id));
  EXPECT_EQ(answer(control::Heartbeat{}), "device_pending_approval");
}

// The phone is approved first, so these codes come from the kind of message and not from a lack of
// authorisation. Stopping and opening a task are allowed to a phone; they fail here because the
// task does not exist.
TEST_F(ControlPlaneTest, RequestsOnlyTheDesktopMaySendAreRefused) {
  add_device(peer_, true);
  EXPECT_EQ(answer(control::ApproveDevice{"d"}), "desktop_only_operation");
  EXPECT_EQ(answer(control::RevokeDevice{"d"}), "desktop_only_operation");
  EXPECT_EQ(answer(control::DeleteDevice{"d"}), "desktop_only_operation");
  EXPECT_EQ(answer(control::TaskSnapshot{}), "invalid_message_direction");
  EXPECT_EQ(answer(control::Error{"a", "b"}), "invalid_message_direction");
  EXPECT_EQ(answer(control::StopTask{"no-such-task"}), "task_not_running");
  EXPECT_EQ(answer(control::OpenTask{"no-such-task"}), "task_not_running");
}

TEST_F(ControlPlaneTest, StartChecks) {
  add_device(peer_, true);
  struct Case {
    const char* what;
    TaskSpec spec;
    std::string expected;
  };
  // Wrong in two ways, by session name and by permission mode. The expected
  // desktop_policy_required shows which check runs first; the other order would give invalid_task.
  TaskSpec full_access = spec("not a session name!");
  full_access.codex_permission_mode = CodexPermissionMode::FullAccess;
  const std::string cjk80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xe4\xb8\xad";  // 中: 80 characters, 240 bytes
    return s;
  }();
  const std::vector<Case> cases = {
      // The permission check comes first.
      {"full access", full_access, "desktop_policy_required"},
      {"bad session", spec("-bad"), "invalid_task"},
      {"reserved session", spec("tavrin-server"), "invalid_task"},
      // tmux would turn the dot into "_": the bridge refuses the name.
      {"dot in session", spec("dot.name"), "invalid_task"},
      {"empty dir", spec("codex-a", "a", ""), "invalid_task"},
      {"relative dir", spec("codex-a", "a", "home/me"), "invalid_task"},
      {"long dir", spec("codex-a", "a", "/" + std::string(4096, 'd')), "invalid_task"},
      {"dir with LF", spec("codex-a", "a", "/home/me\n"), "invalid_task"},
      // The project name reaches every phone's task snapshot: one huge name
      // would push the snapshot over its budget for everyone.
      {"huge project name", spec("codex-a", std::string(60'000, 'p')), "invalid_task"},
      {"81 characters", spec("codex-a", std::string(81, 'p')), "invalid_task"},
      {"244 bytes in 61 characters", spec("codex-a", [] {
         std::string s;
         // Four bytes each: 61 characters make 244 bytes. That is well under the 80 characters
         // accepted below but over the 240 bytes they take, so the refusal must come from a limit
         // on bytes.
         for (int i = 0; i < 61; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }()),
       "invalid_task"},
      {"control character", spec("codex-a", "a\x07" "b"), "invalid_task"},
      {"blank project", spec("codex-a", "  "), "invalid_task"},
      {"not UTF-8", spec("codex-a", "\xff"), "invalid_task"},
      {"root dir", spec("codex-root", "root", "/"), "command_accepted"},
      {"80 wide characters", spec("codex-wide", cjk80), "command_accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(control::StartTask{c.spec}), c.expected) << c.what;

  // Two cases are accepted, the root directory and the 80 wide characters. A count of 2 shows that
  // the refused ones left no task behind in the store.
  auto tasks = run(world_.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(tasks->size(), 2u);
  // A second live task with the same session name.
  EXPECT_EQ(answer(control::StartTask{spec("codex-root", "again", "/")}), "invalid_task");
}

// Each input is tried on both sides of its limits, and the recording terminal is then checked, so
// a refused request that still reached the terminal would be noticed.
TEST_F(ControlPlaneTest, TerminalInputKeysAndSizes) {
  add_device(peer_, true);
  ManagedTask running = task("codex-run", TaskStatus::Running);
  ManagedTask starting = task("codex-start", TaskStatus::Starting);
  auto b64 = [](const std::string& s) {
    return base64url_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // The limit applies to the decoded text, not to its longer base64url form: exactly
  // kMaxTerminalInputBytes pass, one more is refused.
  const std::string limit(kMaxTerminalInputBytes, 'x');
  EXPECT_EQ(answer(control::TerminalInput{starting.id, b64("hi")}), "task_not_running");
  EXPECT_EQ(answer(control::TerminalInput{running.id, b64(limit)}), "ack");
  EXPECT_EQ(answer(control::TerminalInput{running.id, b64(limit + "x")}), "invalid_terminal_input");
  EXPECT_EQ(answer(control::TerminalInput{running.id, b64("hi") + "="}), "invalid_terminal_input");
  // "hi" encodes to "aGk". Three characters carry 18 bits for 16 bits of text; "k" (36) leaves the
  // two spare bits zero, "l" (37) sets the last one. Both would decode to "hi" if the spare bits
  // were ignored.
  EXPECT_EQ(answer(control::TerminalInput{running.id, "aGl"}), "invalid_terminal_input");  // leftover bits
  // Proper base64url of bytes that are not UTF-8: 0xC3 announces a two-byte character, and 0x28 is
  // no continuation byte.
  EXPECT_EQ(answer(control::TerminalInput{running.id, b64("\xc3\x28")}), "invalid_terminal_input");
  ASSERT_EQ(terminal_->texts.size(), 1u);
  EXPECT_EQ(terminal_->texts[0], limit);

  EXPECT_EQ(answer(control::TerminalKeyInput{running.id, "ctrl_c"}), "ack");
  // Key names are matched with their case: "Enter" is refused as a key, while "enter" below gets
  // as far as the task's status.
  EXPECT_EQ(answer(control::TerminalKeyInput{running.id, "Enter"}), "invalid_terminal_key");
  EXPECT_EQ(answer(control::TerminalKeyInput{starting.id, "enter"}), "task_not_running");
  // The braces make a vector of one element with the value 13, from ctrl_c; the two refused keys
  // left no trace.
  EXPECT_EQ(terminal_->keys, std::vector<std::uint8_t>{13});

  // The size is checked before the task is looked up.
  EXPECT_EQ(answer(control::ResizeTerminal{"no-such-task", 39, 30}), "invalid_terminal_size");
  // The accepted corners are 240 by 80 and 40 by 12, columns first. One column more or less, or
  // one row fewer than 12, is refused.
  EXPECT_EQ(answer(control::ResizeTerminal{running.id, 240, 80}), "ack");
  EXPECT_EQ(answer(control::ResizeTerminal{running.id, 40, 12}), "ack");
  EXPECT_EQ(answer(control::ResizeTerminal{running.id, 40, 11}), "invalid_terminal_size");
  EXPECT_EQ(answer(control::ResizeTerminal{running.id, 241, 20}), "invalid_terminal_size");
  EXPECT_EQ(answer(control::ResizeTerminal{"no-such-task", 80, 24}), "task_not_running");
  EXPECT_EQ(terminal_->sizes.size(), 2u);
}

// The local API's delayed submit holds the session's input lock from its
// text to its Enter. A phone's text or key takes the same lock for as long
// as it types, so neither door's input lands inside the other's.
TEST_F(ControlPlaneTest, PhoneTextAndKeysHoldTheSessionInputLockOfTheLocalApi) {
  add_device(peer_, true);
  ManagedTask running = task("codex-run", TaskStatus::Running);
  auto gated = std::make_shared<GatedTerminal>();
  // Has to be in place before control_plane_of reads the state for the requests below.
  world_.state.terminal = gated;
  const std::vector<control::ControlMessage> inputs = {control::TerminalInput{running.id, "aGk"},
                                                        control::TerminalKeyInput{running.id, "enter"}};
  for (const control::ControlMessage& input : inputs) {
    SCOPED_TRACE(control::message_type_name(control::message_type(input)));
    // Both inputs share one GatedTerminal, and the comparison at the end expects the entries of a
    // single round.
    gated->log.clear();
    // The closure is a temporary that the coroutine refers to; it lives until the full expression
    // ends, and run() returns after the coroutine has finished.
    run([&]() -> Task<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      // Closed before the phone's request starts, so that its terminal call stops in the middle,
      // after "phone begins".
      AsyncMutexGuard closed = co_await gated->gate.lock();
      bool replied = false;
      boost::asio::co_spawn(
          executor,
          [&]() -> Task<void> {
            ControlEnvelope request = control::new_control_envelope(input);
            std::optional<ControlEnvelope> reply =
                co_await handle_control_message(control_plane_of(world_.state), peer_, std::move(request));
            // Another kind of reply, or none, leaves this false and makes the last wait below
            // fail.
            replied = reply && std::holds_alternative<control::Acknowledge>(reply->body);
          },
          boost::asio::detached);
      EXPECT_TRUE(co_await test::eventually([&] { return !gated->log.empty(); }));
      // The phone is typing now; the desktop asks for the session's lock
      // (a free lock is taken without suspending).
      bool asked = false;
      bool got = false;
      boost::asio::co_spawn(
          executor,
          [&]() -> Task<void> {
            // Set right before the lock call. With asked true and got still false, the desktop has
            // reached the lock and is suspended there.
            asked = true;
            TerminalInputLocks::Held held = co_await world_.state.input_locks->lock("codex-run");
            got = true;
            gated->log.push_back("desktop");
          },
          boost::asio::detached);
      EXPECT_TRUE(co_await test::eventually([&] { return asked; }));
      EXPECT_FALSE(got) << "the desktop took the lock while a phone typed";
      // Opening the gate lets the phone's call end, which gives up the session lock and in turn
      // lets the desktop through.
      closed.release();
      EXPECT_TRUE(co_await test::eventually([&] { return got && replied; }));
    }());
    // "desktop" in the last place shows that the lock passed on after the phone's terminal call
    // had ended, not merely after it had begun.
    EXPECT_EQ(gated->log, (std::vector<std::string>{"phone begins", "phone ends", "desktop"}));
  }
}

// Registration alone must not grant access: the stored record carries the phone's own fingerprint
// and key but is Pending. A peer without a fingerprint is refused with InvalidPeer.
TEST_F(ControlPlaneTest, RegistrationEntersAPendingDevice) {
  auto outcome = run(register_paired_device(control_plane_of(world_.state), peer_));
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->record.has_value());
  EXPECT_EQ(outcome->record->status, DeviceStatus::Pending);
  EXPECT_EQ(outcome->record->fingerprint, peer_.fingerprint);
  EXPECT_EQ(outcome->record->public_key_base64, peer_.public_key_base64);
  PairedPeer bad = peer_;
  bad.fingerprint.clear();
  auto refused = run(register_paired_device(control_plane_of(world_.state), bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), control::ControlErrorCode::InvalidPeer);
}

}  // namespace
}  // namespace dz
