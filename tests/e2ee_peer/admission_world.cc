/*
 * Builds the state that admission tests hand to the code under test. Both stores open the same
 * database file in the world's temporary directory; the registry, pairing context and session
 * limits then complete it. Failures are reported to gtest at once, and the helpers go on to return
 * an empty value.
 */
#include "e2ee_peer/admission_world.h"

#include <utility>

#include "devices/device_registry.h"
#include "events/event_bus.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/pairing.h"
#include "secure_channel/resume_credentials.h"
#include "storage/resume_credential_store.h"

namespace dz::test {

Runtime& admission_runtime() {
  static auto* runtime = new Runtime(2);
  return *runtime;
}

AdmissionWorld::AdmissionWorld(AdmissionWorldOptions options) {
  auto db = dir_.path() / "tavrin.db";
  auto devices = SqliteDeviceStore::open(db);
  auto resume = SqliteResumeCredentialStore::open(db);
  auto keypair = generate_static_keypair();
  // A constructor has no result to return, so a failed open is recorded as a test failure and
  // state stays unfilled. The methods below dereference its members and need a world that opened.
  if (!devices || !resume || !keypair) {
    ADD_FAILURE() << "world did not open";
    return;
  }
  std::shared_ptr<DeviceStore> device_store = std::make_shared<SqliteDeviceStore>(std::move(*devices));
  // Wrapping comes before the registry is built, so the registry works through the decorated
  // store.
  if (options.wrap_devices) device_store = options.wrap_devices(device_store);
  state.events = std::make_shared<EventBus>(512);
  state.devices = std::make_shared<DeviceRegistry>(device_store, *state.events);
  state.resume_credentials = std::make_shared<SqliteResumeCredentialStore>(std::move(*resume));
  if (options.wrap_credentials) state.resume_credentials = options.wrap_credentials(state.resume_credentials);
  // Read here because the next statement moves the key pair away.
  desktop_key = keypair->public_key();
  E2eeContext::Parts parts{std::move(*keypair), nullptr, new_local_route_id(), local_session_url_for("127.0.0.1:0"),
                           nullptr};
  state.e2ee = std::make_shared<E2eeContext>(std::move(parts));
  state.peer_limits = std::make_shared<PeerSessionLimits>(admission_runtime().executor(), options.peer_limits);
}

std::string AdmissionWorld::issue_ticket() {
  auto ticket = issue_pairing_ticket(state.e2ee->tickets(), pairing_route_id(*state.e2ee), 60'000);
  EXPECT_TRUE(ticket.ok());
  return ticket.ok() ? *ticket : std::string();
}

DeviceRecord AdmissionWorld::apply(DeviceCommand command) {
  auto outcome = run_on_strand(state.devices->save_device_record(std::move(command)));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  // A successful outcome may carry no record; that gives a default DeviceRecord without a test
  // failure.
  return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
}

std::vector<DeviceRecord> AdmissionWorld::devices() {
  auto listed = run_on_strand(state.devices->store()->list_devices());
  EXPECT_TRUE(listed.ok());
  return listed.ok() ? *listed : std::vector<DeviceRecord>{};
}

}  // namespace dz::test
