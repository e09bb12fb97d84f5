// What the peer-session benchmarks share: an in-memory transport that the
// benchmark drives on its own io_context, and an approved device record.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "devices/device_registry.h"
#include "e2ee_peer/peer_transport.h"
#include "e2ee_peer/peer_wakeup.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/pairing.h"

namespace dz::bench {

using Bytes = std::vector<std::uint8_t>;

// Both directions are plain deques with no lock, so the pushing code and the session must run on
// the same thread. Sent frames stay in `sent` until the benchmark pops them.
class BenchTransport final : public PeerTransport {
 public:
  Task<Result<void, PeerTransportError>> send_frame(Bytes bytes) override {
    sent.push_back(std::move(bytes));
    co_return Result<void, PeerTransportError>{};
  }
  Task<Result<void, PeerTransportError>> close() override {
    co_return Result<void, PeerTransportError>{};
  }
  Task<Result<std::optional<Bytes>, PeerTransportError>> next_frame() override {
    // Cancellation is looked at only after a wait, so a frame already queued is returned first.
    // The loop tests the queue again after each wake-up.
    while (inbound.empty()) {
      co_await arrived.wait();
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return fail(PeerTransportError::Closed);
    }
    // A queued nullopt comes out as a successful result with no frame, distinct from the Closed
    // error; the heartbeat benchmark pushes one to finish its loop.
    std::optional<Bytes> frame = std::move(inbound.front());
    inbound.pop_front();
    co_return frame;
  }
  void push(std::optional<Bytes> frame) {
    // Queued before the notify, so a woken reader finds it.
    inbound.push_back(std::move(frame));
    arrived.notify();
  }

  std::deque<std::optional<Bytes>> inbound;
  std::deque<Bytes> sent;
  PeerWakeup arrived;
};

/// Registers and approves the phone's device.
inline Task<DeviceRecord> allow_device(DeviceRegistry& devices, const PairedPeer& peer) {
  DeviceRecord r;
  r.id = new_uuid_v4_string();
  r.name = peer.name;
  r.fingerprint = peer.fingerprint;
  r.public_key_base64 = peer.public_key_base64;
  r.created_at_ms = r.updated_at_ms = now_unix_ms();
  // Copies r, whose id the approval below still needs.
  DeviceCommand reg = DeviceCommand::Register{r};
  auto saved = co_await devices.save_device_record(std::move(reg));
  DeviceCommand approve = DeviceCommand::Approve{r.id, true};
  auto approved = co_await devices.save_device_record(std::move(approve));
  // Checked after both commands; a failure ends the process, so no benchmark runs with an
  // unapproved device.
  if (!saved || !approved) std::abort();
  // The record from the approval, since the local r predates both commands.
  co_return *approved->record;
}

}  // namespace dz::bench
