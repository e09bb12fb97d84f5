// A daemon's phone-facing state in miniature for admission tests: the real
// SQLite device and resume-credential stores in a temporary directory, the
// event bus, the device registry and a pairing context with a fresh desktop
// identity; and a phone that runs its half of the handshake over a
// MemoryTransport.
//
// Header-only; the test binary links dz_e2ee_peer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/device_registry.h"
#include "e2ee_peer/memory_transport.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "platform/runtime.h"
#include "secure_channel/base64url.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/pairing.h"
#include "secure_channel/resume_credentials.h"
#include "services/app_state.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "test_support/test_support.h"

namespace dz::test {

/// One runtime for the binary, never destroyed: store jobs on the blocking
/// pool may still post to it at exit.
inline Runtime& admission_runtime() {
  static auto* runtime = new Runtime(2);
  return *runtime;
}

/// Runs `task` on a strand of its own and waits for it: the memory
/// transport and everything sharing it stay on one thread at a time.
template <class T>
T run_on_strand(Task<T> task) {
  auto strand = boost::asio::make_strand(admission_runtime().executor());
  auto done = boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return done.get();
}

struct AdmissionWorldOptions {
  /// Decorates the real device store, for injected faults.
  std::function<std::shared_ptr<DeviceStore>(std::shared_ptr<DeviceStore>)> wrap_devices;
  PeerSessionLimitOptions peer_limits;
};

class AdmissionWorld {
 public:
  explicit AdmissionWorld(AdmissionWorldOptions options = {}) {
    auto db = dir_.path() / "tavrin.db";
    auto devices = SqliteDeviceStore::open(db);
    auto resume = SqliteResumeCredentialStore::open(db);
    auto keypair = generate_static_keypair();
    if (!devices || !resume || !keypair) {
      ADD_FAILURE() << "world did not open";
      return;
    }
    std::shared_ptr<DeviceStore> device_store = std::make_shared<SqliteDeviceStore>(std::move(*devices));
    if (options.wrap_devices) device_store = options.wrap_devices(device_store);
    state.events = std::make_shared<EventBus>(512);
    state.devices = std::make_shared<DeviceRegistry>(device_store, *state.events);
    state.resume_credentials = std::make_shared<SqliteResumeCredentialStore>(std::move(*resume));
    desktop_key = keypair->public_key();
    E2eeContext::Parts parts{std::move(*keypair), nullptr, new_local_route_id(), local_session_url_for("127.0.0.1:0"),
                             nullptr};
    state.e2ee = std::make_shared<E2eeContext>(std::move(parts));
    state.peer_limits = std::make_shared<PeerSessionLimits>(admission_runtime().executor(), options.peer_limits);
  }

  std::string issue_ticket() {
    auto ticket = issue_pairing_ticket(state.e2ee->tickets(), pairing_route_id(*state.e2ee), 60'000);
    EXPECT_TRUE(ticket.ok());
    return ticket.ok() ? *ticket : std::string();
  }

  DeviceRecord apply(DeviceCommand command) {
    auto outcome = run_on_strand(state.devices->save_device_record(std::move(command)));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
    return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
  }

  std::vector<DeviceRecord> devices() {
    auto listed = run_on_strand(state.devices->store()->list_devices());
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? *listed : std::vector<DeviceRecord>{};
  }

  AppState state;
  std::array<std::uint8_t, kX25519KeyLen> desktop_key{};

 private:
  ScopedTempDir dir_;
};

/// A phone: its key, and the hello it pairs with.
struct TestPhone {
  StaticKeypair key;
  PairingClientHello hello;

  static TestPhone with_ticket(std::string ticket, std::string name = "Test phone") {
    TestPhone p{*generate_static_keypair(), {}};
    p.hello.protocol = "tavrin-e2ee/1";
    p.hello.device_name = std::move(name);
    p.hello.one_time_ticket = std::move(ticket);
    return p;
  }
  static TestPhone with_credential(std::string credential, std::optional<StaticKeypair> key = std::nullopt) {
    TestPhone p{key ? *key : *generate_static_keypair(), {}};
    p.hello.protocol = "tavrin-e2ee/1";
    p.hello.device_name = "Test phone";
    p.hello.resume_credential = std::move(credential);
    return p;
  }
  /// The public key text the desktop sees.
  std::string key_text() const { return base64url_encode(key.public_key()); }
};

/// Runs the phone's half of the handshake over `t`: messages 1 and 3 pushed,
/// message 2 read. The phone's session, or nullopt when it could not finish.
inline Task<std::optional<E2eeSession>> phone_handshake(MemoryTransport& t, const TestPhone& phone,
                                                        std::span<const std::uint8_t> desktop_key) {
  auto initiator = new_pairing_initiator(phone.key, desktop_key);
  EXPECT_TRUE(initiator.ok());
  if (!initiator) co_return std::nullopt;
  auto m1 = write_phone_prologue(*initiator);
  t.push_frame(std::move(*m1));
  Bytes m2 = co_await t.next_sent();
  auto done = complete_phone_handshake(std::move(*initiator), m2, phone.hello);
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().debug());
  if (!done) co_return std::nullopt;
  t.push_frame(std::move(done->message_3));
  co_return std::move(done->session);
}

}  // namespace dz::test
