// What the relay client tests share: the test relay, the client running on
// a runtime of its own with a peer session given by the test, and the
// client's log lines captured from a file.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "test_support/log_capture.h"
#include "platform/runtime.h"
#include "remote_relay/remote_relay.h"
#include "remote_relay/test_relay.h"
#include "test_support/test_support.h"

namespace dz::test {

/// An echo session: every payload goes back to the phone until its end.
inline Task<Result<void, PeerSessionError>> echo_session(PeerTransport& transport) {
  for (;;) {
    auto frame = co_await transport.next_frame();
    if (!frame) co_return fail(PeerSessionError::transport(frame.error()));
    if (!frame->has_value()) co_return Result<void, PeerSessionError>{};
    auto sent = co_await transport.send_frame(std::move(**frame));
    if (!sent) co_return fail(PeerSessionError::transport(sent.error()));
  }
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

/// The relay and the client against it. Members go in reverse order: the
/// runtime (and with it every session) before what sessions refer to.
class RelayClientWorld {
 public:
  explicit RelayClientWorld(TestRelayOptions options = {}) : relay_(std::make_unique<TestRelay>(std::move(options))) {}
  // The relay goes first, so that the client ends its link (and every peer
  // session) in order and is only waiting to reconnect when its runtime
  // goes; a runtime dropped under a live link leaves Asio to unwind the
  // coroutines of the link from its service shutdown.
  ~RelayClientWorld() {
    relay_.reset();
    for (int i = 0; i < 400 && settings_ && settings_->connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runtime_.reset();
  }

  /// The timers and limits of the client start() runs (serve's by default).
  void use_timers(remote_relay::RelayTimers timers) { timers_ = timers; }
  void use_limits(remote_relay::RelayLimits limits) { limits_ = limits; }
  /// The runtime's loops (one shared by its two workers by default).
  void use_loops(Runtime::Loops loops) { loops_ = loops; }

  /// Starts the client against `url` (the relay's own by default).
  void start(remote_relay::PeerSessionRunner run_session, std::string secret = {}, std::string url = {}) {
    settings_ = std::make_shared<relay::RelaySettings>(url.empty() ? relay_->url() : std::move(url),
                                                       relay_->options().route_id,
                                                       secret.empty() ? relay_->options().secret : std::move(secret));
    runtime_ = std::make_unique<Runtime>(2, loops_);
    boost::asio::co_spawn(runtime_->executor(), remote_relay::run_relay_client(settings_, std::move(run_session), timers_, limits_),
                          boost::asio::detached);
  }

  TestRelay& relay() { return *relay_; }
  /// The runtime start() made; the client runs on its first loop.
  Runtime& runtime() { return *runtime_; }
  relay::RelaySettings& settings() { return *settings_; }
  const LogCapture& log() const { return log_; }

 private:
  LogCapture log_;
  std::unique_ptr<TestRelay> relay_;
  std::shared_ptr<relay::RelaySettings> settings_;
  remote_relay::RelayTimers timers_;
  remote_relay::RelayLimits limits_;
  Runtime::Loops loops_ = Runtime::Loops::shared;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace dz::test
