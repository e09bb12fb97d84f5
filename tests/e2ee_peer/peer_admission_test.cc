// Admission over an in-memory transport with the real stores: a phone
// pairing by ticket, resuming by credential, and each refusal as the phone
// sees it.
#include "e2ee_peer/peer_admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>

#include "control/fingerprint.h"
#include "e2ee_peer/admission_world.h"
#include "platform/async_mutex.h"
#include "platform/blocking_pool.h"
#include "platform/use_tuple.h"
#include "test_support/faulty_stores.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using test::AdmissionWorld;
using test::Bytes;
using test::MemoryTransport;
using test::PhoneIdentity;

struct AdmissionRun {
  std::optional<Result<std::optional<AdmittedPeer>, PeerSessionError>> result;
  /// Everything the desktop sent after message 2, as the phone opened it.
  std::vector<control::ControlEnvelope> received;
  bool closed = false;
};

Task<AdmissionRun> admit_with(AdmissionWorld& world, const PhoneIdentity& phone) {
  using namespace boost::asio::experimental::awaitable_operators;
  MemoryTransport t;
  Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> desktop = admit_peer(world.state, t);
  Task<std::optional<E2eeSession>> handshake = test::phone_handshake(t, phone, world.desktop_key);
  auto [admitted, session] = co_await (std::move(desktop) && std::move(handshake));
  AdmissionRun run;
  run.result.emplace(std::move(admitted));
  run.closed = t.closed_by_desktop();
  while (auto frame = t.take_sent()) {
    if (session) run.received.push_back(test::phone_open(*session, *frame));
  }
  co_return run;
}

AdmissionRun admit(AdmissionWorld& world, const PhoneIdentity& phone) {
  return test::run_on_strand(admit_with(world, phone));
}

template <class M>
const M* body_of(const AdmissionRun& run, std::size_t i) {
  return i < run.received.size() ? std::get_if<M>(&run.received[i].body) : nullptr;
}

// Pairs a phone by ticket and approves its record: the credential it was
// granted and its record.
struct Paired {
  std::string credential;
  DeviceRecord record;
};

Paired pair_and_approve(AdmissionWorld& world, const PhoneIdentity& phone) {
  AdmissionRun run = admit(world, phone);
  const auto* grant = body_of<control::ResumeCredentialGranted>(run, 0);
  EXPECT_NE(grant, nullptr);
  DeviceRecord record = world.apply(DeviceCommand::Approve{grant ? grant->grant.device_id : "", true});
  return {grant ? grant->grant.credential : "", record};
}

TEST(PeerAdmission, TicketPairsAPendingPhoneThatGetsItsCredentialFirst) {
  AdmissionWorld world;
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket(), "Pixel 8");
  AdmissionRun run = admit(world, phone);

  ASSERT_TRUE(run.result->ok()) << run.result->error().debug();
  ASSERT_TRUE(run.result->value().has_value());
  const AdmittedPeer& admitted = *run.result->value();
  EXPECT_EQ(admitted.device.status, DeviceStatus::Pending);
  EXPECT_EQ(admitted.device.name, "Pixel 8");
  EXPECT_EQ(admitted.device.public_key_base64, phone.key_text());
  EXPECT_EQ(admitted.desktop_fingerprint, control::device_fingerprint(world.desktop_key));

  // The grant comes before the approval request, while the record is pending.
  ASSERT_EQ(run.received.size(), 2u);
  const auto* grant = body_of<control::ResumeCredentialGranted>(run, 0);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->grant.device_id, admitted.device.id);
  EXPECT_EQ(grant->grant.credential.size(), kResumeCredentialChars);
  const auto* request = body_of<control::DeviceApprovalRequest>(run, 1);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->id, admitted.device.id);
  EXPECT_EQ(request->name, "Pixel 8");
  EXPECT_EQ(request->fingerprint, admitted.device.fingerprint);
  EXPECT_FALSE(run.closed);

  std::vector<DeviceRecord> stored = world.devices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, admitted.device.id);
}

TEST(PeerAdmission, ReplayedTicketEndsTheSessionWithoutAWord) {
  AdmissionWorld world;
  std::string ticket = world.issue_ticket();
  AdmissionRun first = admit(world, PhoneIdentity::with_ticket(ticket));
  ASSERT_TRUE(first.result->ok());

  AdmissionRun replay = admit(world, PhoneIdentity::with_ticket(ticket, "Thief"));
  ASSERT_FALSE(replay.result->ok());
  EXPECT_EQ(peer_session_error_code(replay.result->error()), "pairing_ticket_rejected");
  EXPECT_TRUE(replay.received.empty());
  EXPECT_EQ(world.devices().size(), 1u);
}

TEST(PeerAdmission, ResumedPhoneOfAnAllowedDeviceIsTold) {
  AdmissionWorld world;
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
  Paired paired = pair_and_approve(world, phone);

  AdmissionRun run = admit(world, PhoneIdentity::with_credential(paired.credential, phone.key));
  ASSERT_TRUE(run.result->ok()) << run.result->error().debug();
  ASSERT_TRUE(run.result->value().has_value());
  EXPECT_EQ(run.result->value()->device.id, paired.record.id);
  // No second grant: a resumed session only learns its device state.
  ASSERT_EQ(run.received.size(), 1u);
  const auto* changed = body_of<control::DeviceStatusChanged>(run, 0);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->id, paired.record.id);
  EXPECT_EQ(changed->status, DeviceStatus::Allowed);
}

// Each refused credential is answered once, then the connection closes, and
// the session ends without an error.
TEST(PeerAdmission, RefusedCredentialsAreAnsweredAndClosed) {
  struct Case {
    const char* what;
    std::function<PhoneIdentity(AdmissionWorld&, const PhoneIdentity&, const Paired&)> presented;
  };
  const std::vector<Case> cases = {
      {"credential never issued",
       [](AdmissionWorld&, const PhoneIdentity& p, const Paired&) {
         return PhoneIdentity::with_credential(std::string(43, 'A'), p.key);
       }},
      {"stolen credential under another phone key",
       [](AdmissionWorld&, const PhoneIdentity&, const Paired& paired) {
         return PhoneIdentity::with_credential(paired.credential);
       }},
      {"device deleted on the desktop",
       [](AdmissionWorld& world, const PhoneIdentity& p, const Paired& paired) {
         world.apply(DeviceCommand::Revoke{paired.record.id, true});
         (void)test::run_on_strand(world.state.devices->save_device_record(DeviceCommand::Delete{paired.record.id}));
         return PhoneIdentity::with_credential(paired.credential, p.key);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdmissionWorld world;
    PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
    Paired paired = pair_and_approve(world, phone);
    AdmissionRun run = admit(world, c.presented(world, phone, paired));
    ASSERT_TRUE(run.result->ok()) << run.result->error().debug();
    EXPECT_FALSE(run.result->value().has_value());
    ASSERT_EQ(run.received.size(), 1u);
    const auto* error = body_of<control::Error>(run, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "session_admission_rejected");
    EXPECT_EQ(error->message, "这份加密连接记录已失效，请重新扫码连接。");
    EXPECT_TRUE(run.closed);
  }
}

TEST(PeerAdmission, ResumedPhoneOfARevokedDeviceIsToldAndClosed) {
  AdmissionWorld world;
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
  Paired paired = pair_and_approve(world, phone);
  world.apply(DeviceCommand::Revoke{paired.record.id, true});

  AdmissionRun run = admit(world, PhoneIdentity::with_credential(paired.credential, phone.key));
  ASSERT_TRUE(run.result->ok());
  EXPECT_FALSE(run.result->value().has_value());
  ASSERT_EQ(run.received.size(), 1u);
  const auto* changed = body_of<control::DeviceStatusChanged>(run, 0);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->status, DeviceStatus::Revoked);
  EXPECT_TRUE(run.closed);
}

// A device store that lets the desktop revoke the device right after a
// resuming session has read the list (the record read says "allowed").
class RevokeAfterListing : public DeviceStore {
 public:
  explicit RevokeAfterListing(std::shared_ptr<DeviceStore> inner) : inner_(std::move(inner)) {}
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override {
    auto listed = co_await inner_->list_devices();
    if (armed && registry) {
      armed = false;
      DeviceCommand revoke{DeviceCommand::Revoke{device_id, true}};
      auto revoked = co_await registry->save_device_record(std::move(revoke));
      EXPECT_TRUE(revoked.ok());
    }
    co_return listed;
  }
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) override {
    return inner_->apply_device_command(std::move(command));
  }

  bool armed = false;
  std::string device_id;
  DeviceRegistry* registry = nullptr;

 private:
  std::shared_ptr<DeviceStore> inner_;
};

// The revocation published while admission ran is waiting for the loop.
TEST(PeerAdmission, RevocationDuringAdmissionReachesTheLoop) {
  std::shared_ptr<RevokeAfterListing> store;
  test::AdmissionWorldOptions options;
  options.wrap_devices = [&store](std::shared_ptr<DeviceStore> inner) {
    store = std::make_shared<RevokeAfterListing>(std::move(inner));
    return store;
  };
  AdmissionWorld world(options);
  store->registry = world.state.devices.get();
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
  Paired paired = pair_and_approve(world, phone);
  store->device_id = paired.record.id;
  store->armed = true;

  AdmissionRun run = admit(world, PhoneIdentity::with_credential(paired.credential, phone.key));
  ASSERT_TRUE(run.result->ok());
  ASSERT_TRUE(run.result->value().has_value());
  AdmittedPeer& admitted = *run.result->value();
  EXPECT_EQ(admitted.device.status, DeviceStatus::Allowed);
  bool saw_revocation = false;
  while (auto next = admitted.events.try_recv()) {
    if (!next->ok()) break;
    const auto* changed = std::get_if<EventKind::DeviceChanged>(&(**next)->kind.value);
    if (changed && changed->device.id == paired.record.id && changed->device.status == DeviceStatus::Revoked) {
      saw_revocation = true;
    }
  }
  EXPECT_TRUE(saw_revocation);
}

// A rotation that holds the gate while it sweeps: an admission that
// finished its handshake meanwhile waits, then finds its ticket cleared, and
// leaves no device behind to survive the rotation.
TEST(PeerAdmission, WaitsOutAnIdentityRotationAndFindsItsTicketGone) {
  AdmissionWorld world;
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
  auto body = [&]() -> Task<void> {
    AsyncRwGuard rotation = co_await world.state.e2ee->begin_rotation();
    MemoryTransport t;
    std::optional<Result<std::optional<AdmittedPeer>, PeerSessionError>> result;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, admit_peer(world.state, t),
                          [&](std::exception_ptr, Result<std::optional<AdmittedPeer>, PeerSessionError> r) {
                            result.emplace(std::move(r));
                          });
    std::optional<E2eeSession> session = co_await test::phone_handshake(t, phone, world.desktop_key);
    EXPECT_TRUE(session.has_value());
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500 && world.state.e2ee->admissions_waiting() == 0; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(use_tuple);
    }
    EXPECT_EQ(world.state.e2ee->admissions_waiting(), 1u);
    auto listed = co_await world.state.devices->store()->list_devices();
    EXPECT_TRUE(listed.ok() && listed->empty());
    (void)clear_tickets(world.state.e2ee->tickets());
    rotation.release();
    for (int i = 0; i < 500 && !result; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(use_tuple);
    }
    EXPECT_TRUE(result && !result->ok());
    if (result && !result->ok()) {
      EXPECT_EQ(peer_session_error_code(result->error()), "pairing_ticket_rejected");
    }
    EXPECT_EQ(t.sent().size(), 0u);  // message 2 was taken by the phone; nothing after it
  };
  test::run_on_strand(body());
  EXPECT_TRUE(world.devices().empty());
}

TEST(PeerAdmission, HandshakeFailuresSendNothing) {
  AdmissionWorld world;
  struct Case {
    const char* what;
    std::function<void(MemoryTransport&)> phone;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"garbage instead of message 1", [](MemoryTransport& t) { t.push_frame(Bytes(40, 7)); }, "secure_session_failed"},
      {"closed before message 1", [](MemoryTransport& t) { t.push_close(); }, "connection_closed"},
      {"text frame instead of message 1",
       [](MemoryTransport& t) { t.fail_next_receive(PeerTransportError::BinaryFramesRequired); },
       "binary_frames_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTransport t;
    c.phone(t);
    auto result = test::run_on_strand(admit_peer(world.state, t));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(peer_session_error_code(result.error()), c.code);
    // Anyone can cause these: counted into the summary, not logged alone.
    EXPECT_TRUE(result.error().before_authentication());
    EXPECT_TRUE(t.sent().empty());
  }
}

// After a complete handshake, an end is summarised only while the phone has
// shown nothing the owner gave it (a ticket, a credential): a failure of
// the daemon's own stores, or a phone gone once it was accepted, is this
// session's alone and its caller logs it. So is the daemon's own
// computation of its handshake answer failing, whatever the phone sent.
TEST(PeerAdmission, OnlyEndsBeforeATicketOrCredentialIsAcceptedAreLeftToTheSummary) {
  struct Case {
    const char* what;
    // The phone it presents, once the world is ready (pairing first where
    // it resumes); faults are set after that.
    std::function<PhoneIdentity(AdmissionWorld&, test::StoreFaults&)> phone;
    // The phone stops reading once its handshake is done.
    bool gone;
    const char* code;
    bool summarised;
    // The job that computes message 2 fails (the phone then sends only its
    // message 1: no answer comes).
    bool computation_fails = false;
  };
  const std::vector<Case> cases = {
      {"unknown ticket",
       [](AdmissionWorld&, test::StoreFaults&) { return PhoneIdentity::with_ticket(std::string(43, 'T')); }, false,
       "pairing_ticket_rejected", true},
      {"refused credential, gone before its refusal",
       [](AdmissionWorld&, test::StoreFaults&) { return PhoneIdentity::with_credential(std::string(43, 'A')); }, true,
       "peer_transport_failed", true},
      {"device store refuses the registration",
       [](AdmissionWorld& world, test::StoreFaults& faults) {
         faults.save_device = true;
         return PhoneIdentity::with_ticket(world.issue_ticket());
       },
       false, "control_failed", false},
      {"credential cannot be issued",
       [](AdmissionWorld& world, test::StoreFaults& faults) {
         faults.save_credential = true;
         return PhoneIdentity::with_ticket(world.issue_ticket());
       },
       false, "session_admission_rejected", false},
      {"device list fails for a resumed phone",
       [](AdmissionWorld& world, test::StoreFaults& faults) {
         PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
         Paired paired = pair_and_approve(world, phone);
         faults.list_devices = true;
         return PhoneIdentity::with_credential(paired.credential, phone.key);
       },
       false, "device_failed", false},
      {"gone once its ticket was accepted",
       [](AdmissionWorld& world, test::StoreFaults&) { return PhoneIdentity::with_ticket(world.issue_ticket()); },
       true, "peer_transport_failed", false},
      {"the daemon's handshake computation fails",
       [](AdmissionWorld& world, test::StoreFaults&) { return PhoneIdentity::with_ticket(world.issue_ticket()); },
       false, "handshake_computation_failed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreFaults faults;
    test::AdmissionWorldOptions options;
    test::wrap_faulty_stores(options, faults);
    // As an allocation failing in the job would.
    if (c.computation_fails) options.peer_limits.computation_fault = [] { throw std::bad_alloc(); };
    AdmissionWorld world(options);
    const PhoneIdentity phone = c.phone(world, faults);
    auto body = [&]() -> Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> {
      using namespace boost::asio::experimental::awaitable_operators;
      MemoryTransport t;
      auto phone_side = [&]() -> Task<void> {
        if (c.computation_fails) {
          auto initiator = new_pairing_initiator(phone.key, world.desktop_key);
          EXPECT_TRUE(initiator.ok());
          if (initiator) t.push_frame(std::move(*write_phone_prologue(*initiator)));
          co_return;
        }
        std::optional<E2eeSession> session = co_await test::phone_handshake(t, phone, world.desktop_key);
        EXPECT_TRUE(session.has_value());
        // The desktop's next send comes after store work, so none is made yet.
        if (c.gone) t.fail_sends(PeerTransportError::Failed);
      };
      Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> desktop = admit_peer(world.state, t);
      Task<void> handshake = phone_side();
      co_return co_await (std::move(desktop) && std::move(handshake));
    };
    auto result = test::run_on_strand(body());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(peer_session_error_code(result.error()), c.code) << result.error().debug();
    EXPECT_EQ(result.error().before_authentication(), c.summarised) << result.error().debug();
  }
}

// The cap of unfinished handshakes: a connection that has sent nothing
// makes room for a phone that comes after it, at once rather than at its
// 12 s deadline.
TEST(PeerAdmission, AtTheHandshakeCapTheOldestUnfinishedMakesRoom) {
  test::AdmissionWorldOptions options;
  options.peer_limits.handshakes.max_unfinished = 1;
  AdmissionWorld world(options);
  PhoneIdentity phone = PhoneIdentity::with_ticket(world.issue_ticket());
  auto both = [&]() -> Task<std::pair<Result<std::optional<AdmittedPeer>, PeerSessionError>, AdmissionRun>> {
    using namespace boost::asio::experimental::awaitable_operators;
    MemoryTransport silent;
    // Started first on the strand: it holds the only place, waiting for a
    // message 1 that never comes.
    Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> waiting = admit_peer(world.state, silent);
    auto [evicted, run] = co_await (std::move(waiting) && admit_with(world, phone));
    co_return std::make_pair(std::move(evicted), std::move(run));
  };
  const auto start = std::chrono::steady_clock::now();
  auto [evicted, run] = test::run_on_strand(both());
  ASSERT_FALSE(evicted.ok());
  EXPECT_EQ(peer_session_error_code(evicted.error()), "handshake_evicted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, HANDSHAKE_FRAME_TIMEOUT);
  ASSERT_TRUE(run.result->ok()) << run.result->error().debug();
  EXPECT_TRUE(run.result->value().has_value());
  EXPECT_EQ(world.state.peer_limits->handshakes.unfinished(), 0u);
}

// A message 1 that finds the handshake budget spent is left unanswered: no
// message 2, no key work, and the session ends for the phone to reconnect.
TEST(PeerAdmission, AMessage1PastTheHandshakeBudgetIsNotAnswered) {
  test::AdmissionWorldOptions options;
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.per_second = 0.001;
  AdmissionWorld world(options);
  AdmissionRun first = admit(world, PhoneIdentity::with_ticket(world.issue_ticket()));
  ASSERT_TRUE(first.result->ok()) << first.result->error().debug();

  PhoneIdentity second = PhoneIdentity::with_ticket(world.issue_ticket());
  auto refused = [&]() -> Task<std::pair<Result<std::optional<AdmittedPeer>, PeerSessionError>, std::size_t>> {
    MemoryTransport t;
    auto initiator = new_pairing_initiator(second.key, world.desktop_key);
    auto m1 = write_phone_prologue(*initiator);
    t.push_frame(std::move(*m1));
    auto result = co_await admit_peer(world.state, t);
    co_return std::make_pair(std::move(result), t.sent().size());
  };
  auto [result, sent] = test::run_on_strand(refused());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(peer_session_error_code(result.error()), "handshake_throttled");
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(world.state.peer_limits->handshakes.unfinished(), 0u);
}

// A message 1 that finds the budget spent but its turn near waits for it
// and is answered: a sender is paced to the budget instead of made to
// reconnect, and so is a phone behind a flood.
TEST(PeerAdmission, AMessage1WaitsForItsTurnOfTheHandshakeBudget) {
  test::AdmissionWorldOptions options;
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.per_second = 20;  // the next turn within 50 ms
  AdmissionWorld world(options);
  AdmissionRun first = admit(world, PhoneIdentity::with_ticket(world.issue_ticket()));
  ASSERT_TRUE(first.result->ok()) << first.result->error().debug();
  AdmissionRun second = admit(world, PhoneIdentity::with_ticket(world.issue_ticket()));
  ASSERT_TRUE(second.result->ok()) << second.result->error().debug();
  EXPECT_TRUE(second.result->value().has_value());
  EXPECT_EQ(world.state.peer_limits->handshakes.unfinished(), 0u);
}

// The phone's side once its message 1 is in: it waits (bounded) for
// message 2, then goes; whether message 2 came.
Task<bool> goes_once_answered(MemoryTransport& phone) {
  const bool answered = (co_await phone.next_sent_within(std::chrono::seconds(5))).has_value();
  phone.push_close();
  co_return answered;
}

// A message 1 waiting for its turn waits on the daemon, not the phone: it
// has left the places of the handshakes that owe a message, so a newcomer
// does not evict it; it is answered in its turn, and the newcomer in its.
TEST(PeerAdmission, AMessage1WaitingForItsTurnIsNotEvictedByNewcomers) {
  test::AdmissionWorldOptions options;
  options.peer_limits.handshakes.max_unfinished = 1;
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.per_second = 5;  // a turn every 200 ms
  options.peer_limits.handshakes.max_wait = std::chrono::seconds(1);
  AdmissionWorld world(options);
  ASSERT_EQ(world.state.peer_limits->handshakes.take_computation(), HandshakeGate::Clock::duration::zero());
  PhoneIdentity waiting = PhoneIdentity::with_ticket(world.issue_ticket());
  PhoneIdentity newcomer = PhoneIdentity::with_ticket(world.issue_ticket());
  struct Both {
    std::optional<Result<std::optional<AdmittedPeer>, PeerSessionError>> waiting;
    bool waiting_answered = false;
    AdmissionRun newcomer;
  };
  auto both = [&]() -> Task<Both> {
    using namespace boost::asio::experimental::awaitable_operators;
    MemoryTransport t;
    auto initiator = new_pairing_initiator(waiting.key, world.desktop_key);
    t.push_frame(std::move(*write_phone_prologue(*initiator)));
    // Started first, it takes the only place; the newcomer comes once its
    // message 1 has been read and it waits for its turn.
    Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> first = admit_peer(world.state, t);
    auto second = [&]() -> Task<AdmissionRun> {
      EXPECT_TRUE(co_await test::eventually([&] { return world.state.peer_limits->handshakes.unfinished() == 0; },
                                            std::chrono::seconds(20), std::chrono::milliseconds(1)));
      // It left its place before its turn came, not at its end.
      EXPECT_TRUE(t.sent().empty());
      co_return co_await admit_with(world, newcomer);
    };
    // Its phone goes once it has message 2: what the desktop sends after
    // the wait is all this test looks at.
    auto [result, run, answered] = co_await (std::move(first) && second() && goes_once_answered(t));
    Both out;
    out.waiting.emplace(std::move(result));
    out.waiting_answered = answered;
    out.newcomer = std::move(run);
    co_return out;
  };
  Both run = test::run_on_strand(both());
  ASSERT_FALSE(run.waiting->ok());
  EXPECT_EQ(peer_session_error_code(run.waiting->error()), "connection_closed");
  EXPECT_TRUE(run.waiting_answered);  // its message 2, in its turn
  ASSERT_TRUE(run.newcomer.result->ok()) << run.newcomer.result->error().debug();
  EXPECT_TRUE(run.newcomer.result->value().has_value());
  EXPECT_EQ(world.state.peer_limits->handshakes.unfinished(), 0u);
}

// Whether a new phone's message 1 is answered with message 2 (the phone
// then goes).
bool answers_message_1(AdmissionWorld& world) {
  using namespace boost::asio::experimental::awaitable_operators;
  MemoryTransport phone;
  PhoneIdentity identity = PhoneIdentity::with_ticket(world.issue_ticket());
  auto initiator = new_pairing_initiator(identity.key, world.desktop_key);
  phone.push_frame(std::move(*write_phone_prologue(*initiator)));
  return test::run_on_strand([&]() -> Task<bool> {
    auto [ended, got] = co_await (admit_peer(world.state, phone) && goes_once_answered(phone));
    (void)ended;
    co_return got;
  }());
}

// Only a phone that is there to read its answer spends a turn of the
// budget: a message 1 is checked before it takes one (garbage spends
// nothing), and a phone that has gone by the time its message 1 is read (a
// sender that drops each connection once message 1 is written) is not
// answered, even with a turn free. Either way the only turn stays for the
// phone after it.
TEST(PeerAdmission, OnlyAPhoneThatWaitsForItsAnswerSpendsATurn) {
  struct Case {
    const char* name;
    bool prologue;  // a phone's message 1, or 40 bytes of garbage
    bool goes;      // the phone's close right behind it
    const char* code;
  };
  const Case cases[] = {
      {"garbage", false, false, "secure_session_failed"},
      {"gone", true, true, "connection_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AdmissionWorldOptions options;
    options.peer_limits.handshakes.burst = 1;
    options.peer_limits.handshakes.per_second = 0.001;  // one turn, then none for 1,000 s
    AdmissionWorld world(options);
    MemoryTransport first;
    if (c.prologue) {
      PhoneIdentity identity = PhoneIdentity::with_ticket(world.issue_ticket());
      auto initiator = new_pairing_initiator(identity.key, world.desktop_key);
      first.push_frame(std::move(*write_phone_prologue(*initiator)));
    } else {
      first.push_frame(Bytes(40, 7));
    }
    if (c.goes) first.push_close();
    auto refused = test::run_on_strand(admit_peer(world.state, first));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(peer_session_error_code(refused.error()), c.code);
    EXPECT_TRUE(first.sent().empty()) << "it was answered";
    EXPECT_TRUE(answers_message_1(world)) << "it took the only turn";
  }
}

// A phone still there when its turn comes, and gone by the time the pool
// runs its computation (a sender that drops each connection once message 1
// is written, its close a moment behind), is not computed for either: the
// job looks first, and the turn goes back for the phone after it.
TEST(PeerAdmission, APhoneGoneBeforeItsComputationRunsIsNotComputedFor) {
  std::atomic<int> made{0};
  test::AdmissionWorldOptions options;
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.per_second = 0.001;  // one turn, then none for 1,000 s
  options.peer_limits.computation_fault = [&made] { ++made; };
  AdmissionWorld world(options);
  PhoneIdentity identity = PhoneIdentity::with_ticket(world.issue_ticket());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Outcome {
    std::optional<Result<std::optional<AdmittedPeer>, PeerSessionError>> result;
    bool queued = false;
    std::size_t sent = 0;
  };
  auto run = [&]() -> Task<Outcome> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto ex = co_await boost::asio::this_coro::executor;
    // Holds the computations' queue, as a flood's computations ahead would.
    boost::asio::co_spawn(ex,
                          run_serial(world.state.peer_limits->computations,
                                     [released](FollowUp&) {
                                       released.wait();
                                       return 0;
                                     }),
                          boost::asio::detached);
    MemoryTransport t;
    auto initiator = new_pairing_initiator(identity.key, world.desktop_key);
    t.push_frame(std::move(*write_phone_prologue(*initiator)));
    auto goes = [&]() -> Task<bool> {
      // Its turn came and its computation waits behind the one holding
      // the queue: the phone goes, then the queue moves on.
      const bool queued = co_await test::eventually([&] { return blocking_jobs_in_flight(ex) == 2; },
                                                    std::chrono::seconds(20), std::chrono::milliseconds(1));
      t.push_close();
      release.set_value();
      co_return queued;
    };
    auto [result, queued] = co_await (admit_peer(world.state, t) && goes());
    Outcome out;
    out.result.emplace(std::move(result));
    out.queued = queued;
    out.sent = t.sent().size();
    co_return out;
  };
  Outcome out = test::run_on_strand(run());
  ASSERT_TRUE(out.queued);
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(peer_session_error_code(out.result->error()), "connection_closed");
  EXPECT_EQ(out.sent, 0u) << "it was answered";
  EXPECT_EQ(made.load(), 0) << "its message 2 was computed";
  EXPECT_TRUE(answers_message_1(world)) << "its turn did not go back";
}

}  // namespace
}  // namespace dz
