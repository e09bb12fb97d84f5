// SocketDeadline: cuts a socket when an operation outlives its limit.
//
// arm() before the operation, disarm() after it; when the limit passes in
// between, `expire` runs (it closes the socket, which fails the operation)
// and fired() tells the caller it was the deadline. A timer completion that
// arrives after disarm() does nothing, so a deadline never cuts a later
// operation.
//
// Internal to remote_relay. Thread rule: used from one strand, the one the
// timer's completions run on.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/task.h"

namespace dz::remote_relay {

class SocketDeadline {
 public:
  SocketDeadline(Executor ex, std::function<void()> expire)
      : timer_(ex), state_(std::make_shared<State>()) {
    state_->expire = std::move(expire);
  }
  ~SocketDeadline() { disarm(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    const std::uint64_t generation = ++state_->generation;
    state_->armed = true;
    state_->fired = false;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec || !state->armed || state->generation != generation) return;
      state->fired = true;
      state->armed = false;
      state->expire();
    });
  }
  void disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    std::function<void()> expire;
    std::uint64_t generation = 0;
    bool armed = false;
    bool fired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace dz::remote_relay
