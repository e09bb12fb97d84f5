// An in-memory PeerTransport for driving a peer session from a test, and
// the phone's sealing and opening of the messages it carries (the phone's
// key and handshake are phone_identity.h's).
//
// Single-threaded: the transport and the test's phone side run on one
// io_context. Waits park on a timer that the other side cancels.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "e2ee_peer/peer_transport.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "secure_channel/static_keypair.h"

namespace dz::test {

using Bytes = std::vector<std::uint8_t>;

/// A wake-up point: wait() parks until notify() (or returns at once when a
/// notify came first).
class Signal {
 public:
  Signal();
  ~Signal();
  Task<void> wait();
  /// As wait(), but gives up at `deadline`; false when it gave up.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  void notify();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  bool pending_ = false;
};

class MemoryTransport final : public PeerTransport {
 public:
  // Phone -> desktop.
  void push_frame(Bytes bytes);
  void push_close();
  void fail_next_receive(PeerTransportError e);

  /// While held, send_frame parks (a phone that stopped reading).
  void hold_sends(bool hold);
  void fail_sends(PeerTransportError e) { send_error_ = e; }

  // Desktop -> phone.
  const std::deque<Bytes>& sent() const { return sent_; }
  std::optional<Bytes> take_sent();
  /// The next frame the desktop sent, waiting for it.
  Task<Bytes> next_sent();
  /// The next frame the desktop sends within `limit`, or none.
  Task<std::optional<Bytes>> next_sent_within(std::chrono::milliseconds limit);
  /// Waits (bounded) until the desktop has called close().
  Task<bool> closed_within(std::chrono::milliseconds limit);
  bool closed_by_desktop() const { return closed_; }
  int close_calls() const { return close_calls_; }
  int pending_receives() const { return pending_receives_; }
  /// Sends parked by hold_sends.
  int sends_waiting() const { return sends_waiting_; }

  Task<Result<void, PeerTransportError>> send_frame(Bytes bytes) override;
  Task<Result<void, PeerTransportError>> close() override;
  Task<Result<std::optional<Bytes>, PeerTransportError>> next_frame() override;
  /// Leaving when the phone's close is next, with no frame ahead of it,
  /// as a socket shows it; a close pushed during a wait is not watched.
  bool has_left() override;
  /// has_left() as it stood at the last change of what the phone sent,
  /// readable from the pool's threads.
  std::function<bool()> leaving_probe() override;

 private:
  void note_left() { left_->store(has_left()); }

  std::deque<std::optional<Bytes>> inbound_;
  std::deque<Bytes> sent_;
  Signal inbound_signal_;
  Signal sent_signal_;
  Signal release_signal_;
  std::optional<PeerTransportError> receive_error_;
  std::optional<PeerTransportError> send_error_;
  bool hold_sends_ = false;
  bool closed_ = false;
  int close_calls_ = 0;
  int pending_receives_ = 0;
  int sends_waiting_ = 0;
  std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
};

/// The phone seals a message for the desktop.
Bytes phone_seal(E2eeSession& phone, const control::ControlEnvelope& envelope);

/// The phone opens a frame from the desktop.
control::ControlEnvelope phone_open(E2eeSession& phone, const Bytes& frame);

}  // namespace dz::test
