/*
 * Carries frames between a test and a session through two in-memory queues: pushed frames come out
 * of next_frame(), and sent ones wait for the test to take them. Coroutines that find nothing
 * sleep on a Signal and check their condition again after each wake, because a wake says only that
 * something changed. Nothing here locks the queues, so their users must not run at the same time.
 */
#include "e2ee_peer/memory_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/use_tuple.h"
#include "secure_channel/static_keypair.h"

namespace dz::test {

struct Signal::Timer {
  explicit Timer(Executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
};

Signal::Signal() = default;
Signal::~Signal() = default;

Task<void> Signal::wait() {
  // A notify that came before the wait is kept and used up here; several such notifies count as
  // one.
  if (pending_) {
    pending_ = false;
    co_return;
  }
  if (!timer_) timer_ = std::make_unique<Timer>(co_await boost::asio::this_coro::executor);
  // This expiry is never reached, so only a cancel ends the wait: from notify() or of the
  // coroutine itself.
  timer_->timer.expires_at(std::chrono::steady_clock::time_point::max());
  auto [ec] = co_await timer_->timer.async_wait(use_tuple);
  (void)ec;
  pending_ = false;
}

Task<bool> Signal::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (pending_) {
    pending_ = false;
    co_return true;
  }
  if (!timer_) timer_ = std::make_unique<Timer>(co_await boost::asio::this_coro::executor);
  timer_->timer.expires_at(deadline);
  auto [ec] = co_await timer_->timer.async_wait(use_tuple);
  // A notify normally shows as the cancelled timer's error. If the timer has already expired,
  // cancelling changes nothing, and pending_ still tells of it.
  const bool woken = pending_ || ec;
  pending_ = false;
  co_return woken;
}

void Signal::notify() {
  pending_ = true;
  if (timer_) timer_->timer.cancel();
}

void MemoryTransport::push_frame(Bytes bytes) {
  inbound_.emplace_back(std::move(bytes));
  note_left();
  inbound_signal_.notify();
}

void MemoryTransport::push_close() {
  // The empty entry marks an orderly end and is delivered after the frames queued before it.
  inbound_.emplace_back(std::nullopt);
  note_left();
  inbound_signal_.notify();
}

void MemoryTransport::fail_next_receive(PeerTransportError e) {
  receive_error_ = e;
  inbound_signal_.notify();
}

void MemoryTransport::hold_sends(bool hold) {
  hold_sends_ = hold;
  if (!hold) release_signal_.notify();
}

std::optional<Bytes> MemoryTransport::take_sent() {
  if (sent_.empty()) return std::nullopt;
  Bytes b = std::move(sent_.front());
  sent_.pop_front();
  return b;
}

Task<Bytes> MemoryTransport::next_sent() {
  while (sent_.empty()) co_await sent_signal_.wait();
  co_return *take_sent();
}

Task<std::optional<Bytes>> MemoryTransport::next_sent_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sent_.empty()) {
    // Checked only while the queue is empty, so a frame that is there is returned even after the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await sent_signal_.wait_until(deadline);
  }
  co_return take_sent();
}

Task<bool> MemoryTransport::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sent_signal_.wait_until(deadline);
  }
  co_return true;
}

Task<Result<void, PeerTransportError>> MemoryTransport::send_frame(Bytes bytes) {
  ++sends_waiting_;
  while (hold_sends_) co_await release_signal_.wait();
  --sends_waiting_;
  // Looked at after the hold, so an error set while the send was held still fails it.
  if (send_error_) co_return fail(*send_error_);
  sent_.push_back(std::move(bytes));
  sent_signal_.notify();
  co_return Result<void, PeerTransportError>{};
}

Task<Result<void, PeerTransportError>> MemoryTransport::close() {
  ++close_calls_;
  closed_ = true;
  // closed_within() sleeps on the same signal as the readers of sent frames.
  sent_signal_.notify();
  co_return Result<void, PeerTransportError>{};
}

// Only the front counts: with a frame queued ahead of the close this is false until that frame is
// taken.
bool MemoryTransport::has_left() { return !inbound_.empty() && !inbound_.front(); }

std::function<bool()> MemoryTransport::leaving_probe() {
  return [left = left_] { return left->load(); };
}

Task<Result<std::optional<Bytes>, PeerTransportError>> MemoryTransport::next_frame() {
  ++pending_receives_;
  // The destructor lowers the count on every way out, exceptions included.
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{pending_receives_};
  for (;;) {
    // An error goes ahead of queued frames and is reported once.
    if (receive_error_) {
      PeerTransportError e = *receive_error_;
      receive_error_.reset();
      co_return fail(e);
    }
    if (!inbound_.empty()) {
      std::optional<Bytes> f = std::move(inbound_.front());
      inbound_.pop_front();
      note_left();
      co_return f;
    }
    co_await inbound_signal_.wait();
    // The session cancels its reader when it ends.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // Checked before the queue is looked at again, so a frame pushed meanwhile stays queued.
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return fail(PeerTransportError::Closed);
  }
}

Bytes phone_seal(E2eeSession& phone, const control::ControlEnvelope& envelope) {
  auto sealed = seal_control_envelope(phone, envelope);
  EXPECT_TRUE(sealed.ok());
  return sealed.ok() ? std::move(sealed).value() : Bytes{};
}

control::ControlEnvelope phone_open(E2eeSession& phone, const Bytes& frame) {
  auto opened = open_control_envelope(phone, frame);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().debug());
  return opened.ok() ? std::move(opened).value() : control::ControlEnvelope{};
}

}  // namespace dz::test
