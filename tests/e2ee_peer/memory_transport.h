// An in-memory PeerTransport for driving a peer session from a test, and
// the phone's end of an encrypted session made by an in-process handshake.
//
// Single-threaded: the transport and the test's phone side run on one
// io_context. Waits park on a timer that the other side cancels.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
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
  Task<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    if (!timer_) timer_.emplace(co_await boost::asio::this_coro::executor);
    timer_->expires_at(std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    pending_ = false;
  }
  /// As wait(), but gives up at `deadline`; false when it gave up.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    if (!timer_) timer_.emplace(co_await boost::asio::this_coro::executor);
    timer_->expires_at(deadline);
    auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool woken = pending_ || ec;
    pending_ = false;
    co_return woken;
  }
  void notify() {
    pending_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<boost::asio::steady_timer> timer_;
  bool pending_ = false;
};

class MemoryTransport final : public PeerTransport {
 public:
  // Phone -> desktop.
  void push_frame(Bytes bytes) {
    inbound_.emplace_back(std::move(bytes));
    inbound_signal_.notify();
  }
  void push_close() {
    inbound_.emplace_back(std::nullopt);
    inbound_signal_.notify();
  }
  void fail_next_receive(PeerTransportError e) {
    receive_error_ = e;
    inbound_signal_.notify();
  }

  /// While held, send_frame parks (a phone that stopped reading).
  void hold_sends(bool hold) {
    hold_sends_ = hold;
    if (!hold) release_signal_.notify();
  }
  void fail_sends(PeerTransportError e) { send_error_ = e; }

  // Desktop -> phone.
  const std::deque<Bytes>& sent() const { return sent_; }
  std::optional<Bytes> take_sent() {
    if (sent_.empty()) return std::nullopt;
    Bytes b = std::move(sent_.front());
    sent_.pop_front();
    return b;
  }
  /// The next frame the desktop sent, waiting for it.
  Task<Bytes> next_sent() {
    while (sent_.empty()) co_await sent_signal_.wait();
    co_return *take_sent();
  }
  /// The next frame the desktop sends within `limit`, or none.
  Task<std::optional<Bytes>> next_sent_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sent_.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      co_await sent_signal_.wait_until(deadline);
    }
    co_return take_sent();
  }
  /// Waits (bounded) until the desktop has called close().
  Task<bool> closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await sent_signal_.wait_until(deadline);
    }
    co_return true;
  }
  bool closed_by_desktop() const { return closed_; }
  int close_calls() const { return close_calls_; }
  int pending_receives() const { return pending_receives_; }
  /// Sends parked by hold_sends.
  int sends_waiting() const { return sends_waiting_; }

  Task<Result<void, PeerTransportError>> send_frame(Bytes bytes) override {
    ++sends_waiting_;
    while (hold_sends_) co_await release_signal_.wait();
    --sends_waiting_;
    if (send_error_) co_return fail(*send_error_);
    sent_.push_back(std::move(bytes));
    sent_signal_.notify();
    co_return Result<void, PeerTransportError>{};
  }
  Task<Result<void, PeerTransportError>> close() override {
    ++close_calls_;
    closed_ = true;
    sent_signal_.notify();
    co_return Result<void, PeerTransportError>{};
  }
  Task<Result<std::optional<Bytes>, PeerTransportError>> next_frame() override {
    ++pending_receives_;
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{pending_receives_};
    for (;;) {
      if (receive_error_) {
        PeerTransportError e = *receive_error_;
        receive_error_.reset();
        co_return fail(e);
      }
      if (!inbound_.empty()) {
        std::optional<Bytes> f = std::move(inbound_.front());
        inbound_.pop_front();
        co_return f;
      }
      co_await inbound_signal_.wait();
      // The session cancels its reader when it ends.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return fail(PeerTransportError::Closed);
    }
  }

 private:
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
};

/// Both ends of one encrypted channel, made by running the real pairing
/// handshake in process.
struct SessionPair {
  E2eeSession phone;
  E2eeSession desktop;
  PairedPeer phone_peer;  // what the desktop learned about the phone
};

inline SessionPair make_session_pair(std::string device_name = "Test phone") {
  auto phone_key = generate_static_keypair();
  auto desktop_key = generate_static_keypair();
  EXPECT_TRUE(phone_key && desktop_key);
  auto initiator = new_pairing_initiator(*phone_key, desktop_key->public_key());
  auto responder = new_pairing_responder(*desktop_key);
  EXPECT_TRUE(initiator && responder);
  auto m1 = write_phone_prologue(*initiator);
  auto m2 = answer_phone_prologue(*responder, *m1);
  PairingClientHello hello;
  hello.protocol = std::string(control::E2EE_PROTOCOL);
  hello.device_name = std::move(device_name);
  hello.one_time_ticket = "ticket_test_0000000000000000000000000000000";
  auto phone = complete_phone_handshake(std::move(*initiator), *m2, hello);
  EXPECT_TRUE(phone.ok());
  auto desktop = complete_desktop_handshake(std::move(*responder), phone->message_3);
  EXPECT_TRUE(desktop.ok());
  return SessionPair{std::move(phone->session), std::move(desktop->session), std::move(desktop->phone)};
}

/// The phone seals a message for the desktop.
inline Bytes phone_seal(E2eeSession& phone, const control::ControlEnvelope& envelope) {
  auto sealed = seal_control_envelope(phone, envelope);
  EXPECT_TRUE(sealed.ok());
  return sealed.ok() ? std::move(sealed).value() : Bytes{};
}

/// The phone opens a frame from the desktop.
inline control::ControlEnvelope phone_open(E2eeSession& phone, const Bytes& frame) {
  auto opened = open_control_envelope(phone, frame);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().debug());
  return opened.ok() ? std::move(opened).value() : control::ControlEnvelope{};
}

}  // namespace dz::test
