#include "e2e/phone_messages.h"

#include <functional>
#include <variant>

namespace dz::test {

Wanted snapshot_showing(std::string session_name, TaskStatus status, std::string* task_id) {
  return [session_name, status, task_id](const control::ControlEnvelope& e) {
    const auto* snapshot = std::get_if<control::TaskSnapshot>(&e.body);
    if (snapshot == nullptr) return false;
    for (const ManagedTask& t : snapshot->tasks) {
      if (t.spec.session == session_name && t.status == status) {
        *task_id = t.id;
        return true;
      }
    }
    return false;
  };
}

Task<Paired> pair_session(const Offer& offer, const StaticKeypair& key, std::string name) {
  Paired out;
  const PairingClientHello hello = probe::client_hello_with_ticket(name, offer.ticket);
  auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, key);
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().display());
  if (!session) co_return out;
  auto grant = co_await probe::receive_probe_message(*session);
  const auto* granted = body_as<control::ResumeCredentialGranted>(grant);
  EXPECT_NE(granted, nullptr) << describe(grant);
  auto request = co_await probe::receive_probe_message(*session);
  const auto* approval = body_as<control::DeviceApprovalRequest>(request);
  EXPECT_NE(approval, nullptr) << describe(request);
  if (!granted || !approval) co_return out;
  EXPECT_EQ(granted->grant.device_id, approval->id);
  EXPECT_EQ(approval->name, name);
  out.device_id = approval->id;
  out.credential = granted->grant.credential;
  out.session.emplace(std::move(*session));
  co_return out;
}

bool desktop_device_command(PhoneWorld& world, DeviceCommand command) {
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
      return true;
    }
  }
  auto store = SqliteDeviceStore::open(world.state_dir() / "tavrin.db");
  EXPECT_TRUE(store.ok());
  if (!store) return false;
  auto outcome = world.phone(store->apply_device_command(std::move(command)));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  return false;
}

}  // namespace dz::test
