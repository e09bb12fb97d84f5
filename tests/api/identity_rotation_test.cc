// Identity rotation over loopback: what it answers, what it invalidates,
// its failure table, and its exclusion of phone admissions.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/api_test_world.h"
#include "api/device_api.h"
#include "control/fingerprint.h"
#include "secure_channel/resume_credentials.h"
#include "test_support/faulty_stores.h"
#include "test_support/test_support.h"

namespace dz::api {
namespace {

using namespace std::chrono_literals;

// In milliseconds, 2023-11-14T22:13:20Z. A device revoked at this time shows that second in
// `revokedAt`, and one revoked after the clock moves by 1000 shows 22:13:21Z.
constexpr std::int64_t kRotationNow = 1'700'000'000'000;
const std::string kPhoneKey(43, 'A');

// Reads the identity in force at the moment of the call, so a test that compares keys must save
// the text before it rotates.
std::string fingerprint_of(const test::ApiWorld& world) {
  return control::device_fingerprint(world.state.e2ee->identity()->public_key());
}

// Uses EXPECT because ASSERT can only return from a void function; a failed issue marks the test
// as failed and hands back an empty string.
std::string issue_ticket(test::ApiWorld& world) {
  auto ticket = issue_pairing_ticket(world.state.e2ee->tickets(), world.state.e2ee->local_route_id(), 300'000);
  EXPECT_TRUE(ticket);
  return ticket ? *ticket : std::string();
}

// The credential is issued with the fingerprint in force now, so tests grant it before rotating.
void grant_credential(test::ApiWorld& world, const std::string& device_id) {
  auto granted = test::block_on(
      issue_resume_credential(*world.state.resume_credentials, device_id, kPhoneKey, fingerprint_of(world)));
  EXPECT_TRUE(granted) << (granted ? "" : granted.error().display());
}

std::uint64_t credentials_left(test::ApiWorld& world) {
  // Deleting is the store's only way to count; the tests call it last.
  auto n = test::block_on(world.state.resume_credentials->delete_all_resume_credentials());
  // No test expects 999, so a store error fails the comparison instead of passing for a count of
  // zero.
  return n ? *n : 999;
}

// The default body leaves `clearDevices` out, which the endpoint accepts as a normal rotation.
test::HttpReply rotate(test::ApiWorld& world, const std::string& body = "{}") {
  return world.client()->request("POST", "/api/security/rotate", test::json_headers(), body);
}

// Keeps the events with a sequence strictly above `after`, in the order recent_events gives them,
// so the event that supplied `after` is itself left out.
std::vector<EventPtr> events_since(test::ApiWorld& world, std::uint64_t after) {
  std::vector<EventPtr> out;
  for (const EventPtr& e : world.state.events->recent_events(512)) {
    if (e->sequence > after) out.push_back(e);
  }
  return out;
}

// Every phone gets the same two times, so the order of devices in an answer is decided by id.
DeviceRecord phone(const std::string& id) {
  return {id, "Phone " + id, "FP-" + id, std::nullopt, DeviceStatus::Pending, kRotationNow, kRotationNow};
}

TEST(IdentityRotation, EmptyDesktopAnswersExactly) {
  test::FixedClock clock(kRotationNow);
  test::ApiWorld world;
  auto r = rotate(world);
  ASSERT_EQ(r.status, 200u) << r.body;
  // fingerprint_of runs after the rotation here, so the answer has to name the new key, not the
  // one it replaced. The fixed clock lets serverTimeMs be written out as a literal.
  EXPECT_EQ(r.body, R"({"counts":{"allowed":0,"pending":0,"revoked":0,"total":0},"devices":[],"fingerprint":")" +
                        fingerprint_of(world) +
                        R"(","invalidatedResumeCredentials":0,"invalidatedTickets":0,"ok":true,)"
                        R"("policy":{"enforcePublicDevices":true},"serverTimeMs":1700000000000})");
}

// Sets up one device in each state (a pending, b allowed, c revoked), one credential and two
// tickets, then checks the rotation through its answer, its events, the stored key and what an old
// ticket is still worth.
TEST(IdentityRotation, InvalidatesDevicesCredentialsAndTickets) {
  test::FixedClock clock(kRotationNow);
  test::ApiWorld world;
  world.device(DeviceCommand::Register{phone("a")});
  world.device(DeviceCommand::Register{phone("b")});
  world.device(DeviceCommand::Approve{"b", true});
  world.device(DeviceCommand::Register{phone("c")});
  // Revoked before the clock moves, so c shows whether the rotation leaves an existing revocation
  // alone: its time must stay at 22:13:20Z while a and b get 22:13:21Z.
  world.device(DeviceCommand::Revoke{"c", true});
  grant_credential(world, "b");
  const std::string old_ticket = issue_ticket(world);  // two offers
  issue_ticket(world);
  const std::string old_fingerprint = fingerprint_of(world);
  // Taken after the set-up, so that the events of the commands above are not counted as the
  // rotation's. back() needs at least one event in the list.
  const std::uint64_t before = world.state.events->recent_events(1).back()->sequence;

  // One second on, so that times written by the rotation can be told from those of the set-up.
  clock.set(kRotationNow + 1000);
  auto r = rotate(world);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string fingerprint = fingerprint_of(world);
  EXPECT_NE(fingerprint, old_fingerprint);
  // b was approved earlier, yet its `approvedAt` is null: revoking clears the approval. The counts
  // follow from the set-up: three devices revoked in total, one credential, two tickets.
  EXPECT_EQ(r.body,
            R"({"counts":{"allowed":0,"pending":0,"revoked":3,"total":3},"devices":[)"
            R"({"approvedAt":null,"fingerprint":"FP-a","id":"a","name":"Phone a","pending":false,)"
            R"("revokedAt":"2023-11-14T22:13:21Z","trusted":false,"updatedAtMs":1700000001000},)"
            R"({"approvedAt":null,"fingerprint":"FP-b","id":"b","name":"Phone b","pending":false,)"
            R"("revokedAt":"2023-11-14T22:13:21Z","trusted":false,"updatedAtMs":1700000001000},)"
            R"({"approvedAt":null,"fingerprint":"FP-c","id":"c","name":"Phone c","pending":false,)"
            R"("revokedAt":"2023-11-14T22:13:20Z","trusted":false,"updatedAtMs":1700000000000}],)"
            R"("fingerprint":")" + fingerprint +
                R"(","invalidatedResumeCredentials":1,"invalidatedTickets":2,"ok":true,)"
                R"("policy":{"enforcePublicDevices":true},"serverTimeMs":1700000001000})");

  // One device_changed per device that was not revoked yet, in list order
  // (same time: by id).
  auto events = events_since(world, before);
  // c was revoked already and gives no event. This is an ASSERT because events[0] and events[1]
  // are read below.
  ASSERT_EQ(events.size(), 2u);
  for (const EventPtr& e : events) {
    auto* changed = std::get_if<EventKind::DeviceChanged>(&e->kind.value);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->device.status, DeviceStatus::Revoked);
  }
  EXPECT_EQ(std::get<EventKind::DeviceChanged>(events[0]->kind.value).device.id, "a");
  EXPECT_EQ(std::get<EventKind::DeviceChanged>(events[1]->kind.value).device.id, "b");

  // The file holds the new key, owner-only; a fresh start loads it.
  EXPECT_EQ(test::mode_of(world.identity_path()), 0600u);
  // Goes to the store and not to the identity held in memory. Had the file held no usable key, a
  // newly created one would have a different fingerprint and fail the comparison.
  auto reloaded = world.state.e2ee->store().load_or_create_identity();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(control::device_fingerprint(reloaded->public_key()), fingerprint);

  // An old offer's ticket is dead; a new one is issued against the key in
  // force, which is the one a pairing offer names.
  const std::string& route = world.state.e2ee->local_route_id();
  EXPECT_FALSE(redeem_pairing_ticket(world.state.e2ee->tickets(), route, old_ticket));
  // This ticket is redeemed on the next line, so it is spent and the second rotation still finds
  // no ticket to invalidate.
  const std::string fresh = issue_ticket(world);
  EXPECT_TRUE(redeem_pairing_ticket(world.state.e2ee->tickets(), route, fresh));
  EXPECT_EQ(credentials_left(world), 0u);

  // A second rotation: a new key, nothing left to invalidate.
  auto again = rotate(world);
  ASSERT_EQ(again.status, 200u);
  EXPECT_NE(fingerprint_of(world), fingerprint);
  EXPECT_NE(again.body.find(R"("invalidatedResumeCredentials":0,"invalidatedTickets":0)"), std::string::npos);
}

// Sends three bodies that must be refused, then compares the key, device list, tickets, events and
// credentials with their state before the first of them.
TEST(IdentityRotation, ClearDevicesFalseChangesNothing) {
  test::FixedClock clock(kRotationNow);
  test::ApiWorld world;
  world.device(DeviceCommand::Register{phone("a")});
  world.device(DeviceCommand::Approve{"a", true});
  grant_credential(world, "a");
  issue_ticket(world);
  const std::string fingerprint = fingerprint_of(world);
  // Kept as the whole answer text; with the clock fixed, an unchanged registry has to give the
  // same text again.
  const std::string devices = world.client()->request("GET", "/api/devices").body;
  const std::uint64_t before = world.state.events->recent_events(1).back()->sequence;

  // The unknown member `other` is passed over: the answer is the 400 for `clearDevices` being
  // false, not a 422 for the shape of the body.
  auto r = rotate(world, R"({"clearDevices":false,"other":1})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"device_reset_required","message":"轮换端到端加密身份时必须同时撤销旧设备授权。",)"
                    R"("ok":false})");
  // A repeated key is refused even though both values agree and either alone would be accepted.
  EXPECT_EQ(rotate(world, R"({"clearDevices":true,"clearDevices":true})").status, 422u);
  EXPECT_EQ(rotate(world, R"({"clearDevices":"yes"})").status, 422u);

  EXPECT_EQ(fingerprint_of(world), fingerprint);
  EXPECT_EQ(world.client()->request("GET", "/api/devices").body, devices);
  EXPECT_EQ(world.state.e2ee->tickets().snapshot().size(), 1u);
  EXPECT_EQ(world.state.events->recent_events(1).back()->sequence, before);
  EXPECT_EQ(credentials_left(world), 1u);
}

// ---- Failures ---------------------------------------------------------------------

class FailingDevices : public test::ForwardingDeviceStore {
 public:
  using ForwardingDeviceStore::ForwardingDeviceStore;
  // With `fail_list` set, the inner store is never asked. With `vanish` set, the device is removed
  // only after the inner listing has been taken.
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override {
    if (fail_list) co_return fail(DeviceRegistryError::persistence("disk I/O error"));
    auto listed = co_await inner_->list_devices();
    if (vanish && listed) {
      // Between the rotation's listing and its sweep, the owner revokes and
      // deletes one of the listed devices.
      vanish = false;
      DeviceCommand revoke = DeviceCommand::Revoke{"a", true};
      (void)co_await inner_->apply_device_command(std::move(revoke));
      DeviceCommand remove = DeviceCommand::Delete{"a"};
      (void)co_await inner_->apply_device_command(std::move(remove));
    }
    // After a vanish this is still the earlier listing, so the caller goes on to sweep a device
    // "a" that the store no longer holds.
    co_return listed;
  }
  // Atomic because the test thread sets the flag while the server's coroutines read it.
  std::atomic<bool> fail_list{false};
  // Works once: the first listing that sees it switches it off, so later listings go straight
  // through.
  std::atomic<bool> vanish{false};
};

// Breaks the credential sweep in one of two ways: it fails without deleting anything, or it
// deletes and then holds the caller until the test lets go. The pause comes after the real delete,
// so the rotation stands exactly between that step and the next.
class ForwardingCredentials : public test::ForwardingCredentialStore {
 public:
  using ForwardingCredentialStore::ForwardingCredentialStore;
  Task<Result<std::uint64_t, ResumeError>> delete_all_resume_credentials() override {
    if (fail_delete) co_return fail(ResumeError::persistence("disk I/O error"));
    auto deleted = co_await inner_->delete_all_resume_credentials();
    // The exchange makes the pause happen once. A promise can be set, and its future taken, only
    // one time, and credentials_left calls this same method again at the end of the test.
    if (pause_after_delete.exchange(false)) {
      // Parks on the blocking pool, not on a runtime thread.
      paused.set_value();
      // If the test sets `resume` before this runs, the wait returns at once, so neither order can
      // miss the signal.
      auto wait = [this] { resume.get_future().wait(); };
      (void)co_await run_blocking(std::move(wait));
    }
    co_return deleted;
  }
  std::atomic<bool> fail_delete{false};
  std::atomic<bool> pause_after_delete{false};
  // Set from here to tell the test that the delete is done; `resume` carries the signal the other
  // way.
  std::promise<void> paused;
  std::promise<void> resume;
};

// Passes everything to the real store except a rotation with a fault armed. Both faults strike
// before the inner call, so the stored key stays as it was.
class BreakingIdentities : public IdentityStore {
 public:
  explicit BreakingIdentities(std::shared_ptr<IdentityStore> inner) : inner_(std::move(inner)) {}
  Result<StaticKeypair, KeystoreError> load_or_create_identity() override { return inner_->load_or_create_identity(); }
  Result<StaticKeypair, KeystoreError> rotate_identity() override {
    if (fail_rotate) return fail(KeystoreError(KeystoreErrc::Io));
    // An exception, unlike the returned error above, stands for a job that never finished, and the
    // endpoint answers it with a different message.
    if (throw_rotate) throw std::runtime_error("rotation job died");
    return inner_->rotate_identity();
  }
  std::string_view identity_persistence_mode() const override { return inner_->identity_persistence_mode(); }
  std::atomic<bool> fail_rotate{false};
  std::atomic<bool> throw_rotate{false};

 private:
  std::shared_ptr<IdentityStore> inner_;
};

// Builds an ApiWorld whose three stores are wrapped, and keeps a pointer to each wrapper so that a
// test can arm a fault after its set-up is done. The hooks capture `this`, so they must not run
// after this object is gone. `world` is declared last and is therefore destroyed first, while the
// wrappers are still held here.
struct FaultyWorld {
  FaultyWorld() {
    test::ApiWorldOptions options;
    options.wrap_devices = [this](std::shared_ptr<DeviceStore> inner) {
      devices = std::make_shared<FailingDevices>(std::move(inner));
      return devices;
    };
    options.wrap_credentials = [this](std::shared_ptr<ResumeCredentialStore> inner) {
      credentials = std::make_shared<ForwardingCredentials>(std::move(inner));
      return credentials;
    };
    options.wrap_identity = [this](std::shared_ptr<IdentityStore> inner) {
      identities = std::make_shared<BreakingIdentities>(std::move(inner));
      return identities;
    };
    world = std::make_unique<test::ApiWorld>(std::move(options));
  }
  std::shared_ptr<FailingDevices> devices;
  std::shared_ptr<ForwardingCredentials> credentials;
  std::shared_ptr<BreakingIdentities> identities;
  std::unique_ptr<test::ApiWorld> world;
};

// Each row breaks one step and checks what the steps before it have already done. The expected
// values fix the order: devices are revoked first, then credentials deleted, and the key and
// tickets change only after both. A failure does not bring back what was already revoked.
TEST(IdentityRotation, FailureTable) {
  struct Row {
    const char* what;
    // Runs after the device and ticket exist, so the fault hits the rotation and not the set-up.
    std::function<void(FaultyWorld&)> arm;
    unsigned status;
    std::string body;
    bool devices_revoked;  // what survives the failure
    // False means the key and tickets are not checked for that row, not that they must have
    // changed.
    bool identity_and_tickets_kept;
  };
  const Row rows[] = {
      {"device store", [](FaultyWorld& f) { f.devices->fail_list = true; }, 500,
       R"({"error":"device_persistence_failed","message":"device persistence failed: disk I/O error","ok":false})",
       false, true},
      {"credential store", [](FaultyWorld& f) { f.credentials->fail_delete = true; }, 500,
       R"({"error":"resume_credential_reset_failed","message":"无法清除旧设备的加密重连凭证。","ok":false})", true,
       true},
      {"identity store", [](FaultyWorld& f) { f.identities->fail_rotate = true; }, 500,
       R"({"error":"identity_rotation_failed","message":"无法更新当前用户安全存储中的端到端加密身份。","ok":false})",
       true, true},
      {"rotation job", [](FaultyWorld& f) { f.identities->throw_rotate = true; }, 500,
       R"({"error":"identity_rotation_failed","message":"端到端加密身份轮换任务没有完成。","ok":false})", true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new world for each row, so no armed fault or revoked device carries over to the next.
    FaultyWorld f;
    f.world->device(DeviceCommand::Register{phone("a")});
    f.world->device(DeviceCommand::Approve{"a", true});
    issue_ticket(*f.world);
    const std::string fingerprint = fingerprint_of(*f.world);
    row.arm(f);
    auto r = rotate(*f.world);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    // The check below lists through the same wrapper, which would still fail in the first row.
    f.devices->fail_list = false;
    auto listed = test::block_on(f.devices->list_devices());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0).status, row.devices_revoked ? DeviceStatus::Revoked : DeviceStatus::Allowed);
    if (row.identity_and_tickets_kept) {
      EXPECT_EQ(fingerprint_of(*f.world), fingerprint);
      EXPECT_EQ(f.world->state.e2ee->tickets().snapshot().size(), 1u);
    }
  }
}

// A device deleted between the rotation's listing and its sweep is already
// what the sweep wants: the rotation goes on instead of failing with 404
// after revoking the devices before it.
TEST(IdentityRotation, DeviceVanishingDuringTheSweepCountsAsDone) {
  test::FixedClock clock(kRotationNow);
  FaultyWorld f;
  f.world->device(DeviceCommand::Register{phone("b")});
  f.world->device(DeviceCommand::Register{phone("a")});  // listed after "b" (same time, by id: a, b)
  f.devices->vanish = true;
  auto r = rotate(*f.world);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The rotation listed two devices, but only b is left to revoke, so both numbers are 1. An
  // answer built from the earlier listing would still count a.
  EXPECT_NE(r.body.find(R"("counts":{"allowed":0,"pending":0,"revoked":1,"total":1})"), std::string::npos) << r.body;
  EXPECT_NE(fingerprint_of(*f.world), "");
}

// A phone admitted while a rotation is between its credential sweep and its
// ticket clearing would keep a pending record and a resume credential past
// the rotation. The admission waits at the gate instead, and then finds its
// ticket cleared.
TEST(IdentityRotation, AdmissionWaitsForARunningRotation) {
  FaultyWorld f;
  test::ApiWorld& world = *f.world;
  const std::string ticket = issue_ticket(world);
  // Armed before the rotation starts, or the sweep could run past the pause point.
  f.credentials->pause_after_delete = true;
  // rotate blocks until the answer arrives, which needs `resume` from this thread.
  // std::launch::async forces a separate thread; a deferred call would not start until get().
  std::future<test::HttpReply> rotation = std::async(std::launch::async, [&] { return rotate(world); });
  // From here on the old credentials are gone, while the ticket has not been cleared yet.
  ASSERT_EQ(f.credentials->paused.get_future().wait_for(20s), std::future_status::ready);

  // What a phone's admission does with a ticket, through the same services.
  auto admission = [&world, ticket]() -> Task<std::string> {
    const E2eeContext& context = *world.state.e2ee;
    // Must come before the redeem: the ticket is still valid at this moment, so redeeming first
    // would succeed. The pass lives until the coroutine ends, so redeeming, registering and
    // granting all happen under it.
    AdmissionPass pass = co_await context.begin_admission();
    if (!redeem_pairing_ticket(context.tickets(), context.local_route_id(), ticket)) co_return "rejected";
    DeviceRecord record{"late", "Late phone", "FP-late", kPhoneKey, DeviceStatus::Pending, now_unix_ms(),
                        now_unix_ms()};
    DeviceCommand command = DeviceCommand::Register{std::move(record)};
    auto registered = co_await world.state.devices->save_device_record(std::move(command));
    if (!registered) co_return "register failed";
    // Uses the identity held by the pass, so the credential names the key this admission was let
    // in under.
    auto granted = co_await issue_resume_credential(*world.state.resume_credentials, "late", kPhoneKey,
                                                    control::device_fingerprint(pass.identity()->public_key()));
    co_return granted ? "admitted" : "grant failed";
  };
  // The coroutine reads its captures from the `admission` object itself, so that local has to stay
  // alive until admitted.get() has returned.
  std::future<std::string> admitted =
      boost::asio::co_spawn(test::api_runtime().executor(), admission(), boost::asio::use_future);
  // Either the admission parks at the gate, or (the fault) it completes
  // while the rotation is still under way.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Ends on whichever comes first: a waiter at the gate, a finished admission or the time limit.
  // The checks after the loop tell which it was.
  while (world.state.e2ee->admissions_waiting() == 0 && admitted.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  // These two are EXPECT and not ASSERT because an early return would skip resume.set_value()
  // below and leave the rotation parked.
  EXPECT_EQ(world.state.e2ee->admissions_waiting(), 1u);
  EXPECT_NE(admitted.wait_for(0s), std::future_status::ready);

  // Has to come before rotation.get(), which would otherwise wait for an answer that the parked
  // delete is holding back.
  f.credentials->resume.set_value();
  EXPECT_EQ(rotation.get().status, 200u);
  EXPECT_EQ(admitted.get(), "rejected");
  auto listed = test::block_on(world.state.devices->store()->list_devices());
  ASSERT_TRUE(listed);
  // The refused phone must leave no trace: no pending record here, and no credential in the count
  // that follows.
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(credentials_left(world), 0u);
}

}  // namespace
}  // namespace dz::api
