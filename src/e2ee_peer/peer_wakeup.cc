#include "e2ee_peer/peer_wakeup.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "platform/use_tuple.h"

namespace dz {

namespace asio = boost::asio;

struct PeerWakeup::Impl {
  // Made with the first waiter's executor (the session's strand).
  std::optional<asio::steady_timer> timer;
  bool notified = false;
  bool waiting = false;
};

PeerWakeup::PeerWakeup() : impl_(std::make_unique<Impl>()) {}
PeerWakeup::~PeerWakeup() = default;

Task<void> PeerWakeup::wait() {
  Impl& s = *impl_;
  if (!s.notified) {
    if (!s.timer) s.timer.emplace(co_await asio::this_coro::executor);
    s.timer->expires_at(asio::steady_timer::time_point::max());
    s.waiting = true;
    auto [ec] = co_await s.timer->async_wait(use_tuple);
    (void)ec;  // cancelled by notify() or by the awaiting coroutine's cancellation
    s.waiting = false;
  }
  s.notified = false;
}

void PeerWakeup::notify() {
  impl_->notified = true;
  if (impl_->waiting) impl_->timer->cancel();
}

}  // namespace dz
