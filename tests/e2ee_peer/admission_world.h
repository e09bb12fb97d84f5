// A daemon's phone-facing state in miniature for admission tests: the real
// SQLite device and resume-credential stores in a temporary directory, the
// event bus, the device registry and a pairing context with a fresh desktop
// identity. Phones are PhoneIdentity (phone_identity.h) and run their half
// of the handshake over a MemoryTransport.
//
// Compiled once in admission_world.cc (dz_peer_test_world); only
// run_on_strand is a template.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_registry.h"
#include "e2ee_peer/memory_transport.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/phone_identity.h"
#include "events/event_bus.h"
#include "platform/runtime.h"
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
Runtime& admission_runtime();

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
  std::function<std::shared_ptr<ResumeCredentialStore>(std::shared_ptr<ResumeCredentialStore>)> wrap_credentials;
  PeerSessionLimitOptions peer_limits;
};

class AdmissionWorld {
 public:
  explicit AdmissionWorld(AdmissionWorldOptions options = {});

  /// A one-time pairing ticket for the local route (empty, and a test
  /// failure, when none could be issued).
  std::string issue_ticket();
  /// Applies a device command through the registry; the record it left.
  DeviceRecord apply(DeviceCommand command);
  std::vector<DeviceRecord> devices();

  AppState state;
  std::array<std::uint8_t, kX25519KeyLen> desktop_key{};

 private:
  ScopedTempDir dir_;
};

}  // namespace dz::test
