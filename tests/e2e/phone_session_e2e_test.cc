// A phone of our own against the real `diverez serve` (task bridge, tmux,
// fake agents): pairing by ticket, approval on the desktop, resuming by
// credential, and the admissions the daemon refuses.
#include <gtest/gtest.h>

#include "e2e/phone_world.h"
#include "storage/device_store.h"

namespace dz {
namespace {

using test::Offer;
using test::PhoneWorld;
using namespace std::chrono_literals;

template <class M>
const M* body_as(const Result<control::ControlEnvelope, AnyError>& m) {
  return m.ok() ? std::get_if<M>(&m->body) : nullptr;
}

std::string describe(const Result<control::ControlEnvelope, AnyError>& m) {
  if (!m) return m.error().display();
  std::string out;
  (void)control::write_control_envelope_json(*m, out);
  return out;
}

// Applies a device command the way the desktop does: through the local API
// when this build has the device routes, else straight to the store.
void desktop_device_command(PhoneWorld& world, DeviceCommand command) {
  const char* path = nullptr;
  std::string body;
  if (const auto* a = std::get_if<DeviceCommand::Approve>(&command.value)) {
    path = "/api/devices/approve";
    body = R"({"id":")" + a->id + R"(","approve":true})";
  } else if (const auto* r = std::get_if<DeviceCommand::Revoke>(&command.value)) {
    path = "/api/devices/revoke";
    body = R"({"id":")" + r->id + R"(","revoked":true})";
  } else if (const auto* d = std::get_if<DeviceCommand::Delete>(&command.value)) {
    path = "/api/devices/delete";
    body = R"({"id":")" + d->id + R"("})";
  }
  if (path != nullptr) {
    test::HttpReply reply = world.api("POST", path, body);
    if (reply.status != 404) {
      EXPECT_EQ(reply.status, 200u) << path << " " << reply.body;
      return;
    }
  }
  auto store = SqliteDeviceStore::open(world.state_dir() / "tavrin.db");
  ASSERT_TRUE(store.ok());
  auto outcome = world.phone(store->apply_device_command(std::move(command)));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
}

struct Paired {
  std::string device_id;
  std::string credential;
};

class PhoneSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ready()); }

  // Pairs a new phone by ticket: the grant, then the approval request.
  Paired pair(const Offer& offer, const StaticKeypair& key, const std::string& name) {
    const PairingClientHello hello = probe::client_hello_with_ticket(name, offer.ticket);
    auto run = [&]() -> Task<Paired> {
      Paired out;
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, key);
      EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().display());
      if (!session) co_return out;
      auto grant = co_await probe::receive_probe_message(*session);
      const auto* granted = body_as<control::ResumeCredentialGranted>(grant);
      EXPECT_NE(granted, nullptr) << describe(grant);
      auto request = co_await probe::receive_probe_message(*session);
      const auto* approval = body_as<control::DeviceApprovalRequest>(request);
      EXPECT_NE(approval, nullptr) << describe(request);
      if (granted && approval) {
        EXPECT_EQ(granted->grant.device_id, approval->id);
        EXPECT_EQ(approval->name, name);
        out = {approval->id, granted->grant.credential};
      }
      co_return out;
    };
    return world_.phone(run());
  }

  // Connects with `hello`; the first message must be the admission refusal,
  // then the connection must close.
  void expect_admission_rejected(const Offer& offer, const PairingClientHello& hello, const StaticKeypair& key) {
    auto run = [&]() -> Task<void> {
      auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, key);
      EXPECT_TRUE(session.ok()) << session.error().display();
      if (!session) co_return;
      auto first = co_await probe::receive_probe_message(*session);
      const auto* error = body_as<control::Error>(first);
      EXPECT_NE(error, nullptr) << describe(first);
      if (!error) co_return;
      EXPECT_EQ(error->code, "session_admission_rejected");
      EXPECT_EQ(error->message, "这份加密连接记录已失效，请重新扫码连接。");
      auto closed = co_await probe::expect_connection_closed(*session, "admission refusal was not followed by a close");
      EXPECT_TRUE(closed.ok()) << closed.error().display();
    };
    world_.phone(run());
  }

  PhoneWorld world_;
};

TEST_F(PhoneSessionE2e, PairResumeAndTheRefusedAdmissions) {
  const Offer offer = world_.offer();
  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  const Paired paired = pair(offer, *key, "Pixel 8");
  ASSERT_FALSE(paired.device_id.empty());

  // The same ticket again, even with the same phone: a silent close.
  auto replay = [&]() -> Task<void> {
    const PairingClientHello hello = probe::client_hello_with_ticket("Pixel 8", offer.ticket);
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, *key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto closed = co_await probe::expect_connection_closed(*session, "one-time pairing ticket was accepted more than once");
    EXPECT_TRUE(closed.ok()) << closed.error().display();
  };
  world_.phone(replay());

  // Approved on the desktop, the phone comes back with its credential.
  desktop_device_command(world_, DeviceCommand::Approve{paired.device_id, true});
  const PairingClientHello resume = probe::probe_resume_client_hello(paired.credential);
  auto resumed = [&]() -> Task<void> {
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, resume, *key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto allowed = co_await probe::expect_device_allowed(*session);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
  };
  world_.phone(resumed());

  // The credential under another phone's key is refused, and so is the
  // right phone's once the desktop deleted its device.
  auto thief = generate_static_keypair();
  ASSERT_TRUE(thief.ok());
  expect_admission_rejected(offer, resume, *thief);
  desktop_device_command(world_, DeviceCommand::Revoke{paired.device_id, true});
  desktop_device_command(world_, DeviceCommand::Delete{paired.device_id});
  expect_admission_rejected(offer, resume, *key);
  // Of all these sessions only the replayed ticket's is logged as failed: a
  // refused credential is an orderly end.
  (void)world_.daemon().wait_for_output("<the output so far>", 300ms);
  const std::string& log = world_.daemon().out();
  const std::string line = "E2EE session closed code=pairing_ticket_rejected";
  const std::size_t at = log.find("E2EE session closed");
  EXPECT_EQ(log.substr(at == std::string::npos ? 0 : at, line.size()), line) << log;
  EXPECT_EQ(log.find("E2EE session closed", at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace dz
