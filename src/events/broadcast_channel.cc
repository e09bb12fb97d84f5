#include "events/broadcast_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dz {

namespace asio = boost::asio;

std::string RecvError::display() const {
  switch (kind) {
    case Kind::Lagged:
      return "receiver fell behind and skipped " + std::to_string(skipped) + " values";
    case Kind::Closed:
      return "channel closed";
    case Kind::Cancelled:
      return "receive cancelled";
  }
  return {};
}

std::string RecvError::debug() const {
  switch (kind) {
    case Kind::Lagged:
      return "Lagged(" + std::to_string(skipped) + ")";
    case Kind::Closed:
      return "Closed";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return {};
}

namespace detail {

// A timer that never expires on its own: a sender wakes the receiver by
// cancelling its pending wait. The timer is touched only under the channel's
// mutex (by the receiver to start a wait, by a sender to cancel it), so the
// two threads never race on it; Asio's own per-operation cancellation goes
// through the scheduler's lock.
class Parker {
 public:
  explicit Parker(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}

  asio::steady_timer timer;
  bool listed = false;  // guarded by the core's mutex: present in core.parked
};

void ParkerDeleter::operator()(Parker* p) const { delete p; }

namespace {
void unlist_locked(BroadcastCore& core, Parker* p) {
  if (!p->listed) return;
  std::erase(core.parked, p);
  p->listed = false;
}
}  // namespace

void BroadcastCore::wake_all_locked() {
  for (Parker* p : parked) {
    p->listed = false;
    p->timer.cancel();
  }
  parked.clear();
}

Task<bool> park(BroadcastCore& core, ParkerPtr& parker, const std::function<bool()>& ready) {
  if (!parker) parker.reset(new Parker(co_await asio::this_coro::executor));
  Parker* p = parker.get();
  auto wait = [&core, p, &ready](auto handler) {
    std::lock_guard lock(core.mu);
    p->timer.async_wait(std::move(handler));
    if (ready()) {
      // A value arrived between the caller's check and this lock: complete
      // the wait at once (through the executor, never inline).
      p->timer.cancel();
      return;
    }
    p->listed = true;
    core.parked.push_back(p);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(wait), token);
  // Woken by a sender, the parker is already unlisted; still listed means
  // the wait ended because the awaiting coroutine was cancelled.
  std::lock_guard lock(core.mu);
  const bool cancelled = p->listed;
  unlist_locked(core, p);
  co_return !cancelled;
}

void leave(BroadcastCore& core, Parker* parker) {
  std::lock_guard lock(core.mu);
  if (parker != nullptr) unlist_locked(core, parker);
  --core.receivers;
}

}  // namespace detail

}  // namespace dz
