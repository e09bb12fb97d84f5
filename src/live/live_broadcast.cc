#include "live/live_broadcast.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace dz::live {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked receiver: its completion handler, type-erased, and the executor it
// resumes on. (Asio 1.26's any_completion_handler claims the handler's
// cancellation slot for itself, which would clash with ours.)
class Waker {
 public:
  Waker() = default;
  template <class Handler>
  explicit Waker(Handler h)
      : ex_(asio::get_associated_executor(h)), impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

  // Resumes the receiver on its own executor, never inline, so that it never
  // runs while a sender still holds its locks.
  void resume(error_code ec) && {
    asio::post(ex_, [impl = std::move(impl_), ec] { impl->complete(ec); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  Executor ex_;
  std::unique_ptr<Base> impl_;
};

struct LiveBroadcast::State {
  explicit State(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::deque<LiveEventPtr> held;  // the last `capacity` events sent
  std::uint64_t sent = 0;         // events ever sent; `held` is [sent - held.size(), sent)
  bool closed = false;
  // Parked receivers, by ticket. A receiver leaves either when woken by a
  // send or close, or when its wait is cancelled; whichever comes first
  // removes the entry, so each waker runs exactly once.
  std::uint64_t next_ticket = 0;
  std::map<std::uint64_t, Waker> waiters;

  std::vector<Waker> take_waiters_locked() {
    std::vector<Waker> out;
    out.reserve(waiters.size());
    for (auto& [ticket, w] : waiters) out.push_back(std::move(w));
    waiters.clear();
    return out;
  }
};

namespace {

void wake(std::vector<Waker> wakers, error_code ec) {
  for (Waker& w : wakers) std::move(w).resume(ec);
}

}  // namespace

LiveBroadcast::LiveBroadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

LiveBroadcast::~LiveBroadcast() { close(); }

void LiveBroadcast::send(LiveEventPtr event) {
  std::vector<Waker> ready;
  {
    std::lock_guard lk(state_->mu);
    state_->held.push_back(std::move(event));
    if (state_->held.size() > state_->capacity) state_->held.pop_front();
    ++state_->sent;
    ready = state_->take_waiters_locked();
  }
  wake(std::move(ready), {});
}

void LiveBroadcast::close() {
  std::vector<Waker> ready;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    ready = state_->take_waiters_locked();
  }
  wake(std::move(ready), {});
}

LiveReceiver LiveBroadcast::subscribe() {
  std::lock_guard lk(state_->mu);
  return LiveReceiver(state_, state_->sent);
}

LiveReceiver::~LiveReceiver() = default;

std::optional<LiveRecv> LiveReceiver::try_recv() {
  std::lock_guard lk(state_->mu);
  const std::uint64_t oldest = state_->sent - state_->held.size();
  if (pos_ < oldest) {
    LiveRecv r{LiveRecv::Kind::Lagged, oldest - pos_, nullptr};
    pos_ = oldest;
    return r;
  }
  if (pos_ < state_->sent) {
    LiveRecv r{LiveRecv::Kind::Event, 0, state_->held[pos_ - oldest]};
    ++pos_;
    return r;
  }
  if (state_->closed) return LiveRecv{LiveRecv::Kind::Closed, 0, nullptr};
  return std::nullopt;
}

namespace {

// Parks until an event past `pos` exists or the channel closes; completes
// with operation_aborted when the caller's wait is cancelled.
auto wait_past(std::shared_ptr<LiveBroadcast::State> s, std::uint64_t pos) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(
      [s = std::move(s), pos](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waker w(std::move(handler));
        std::unique_lock lk(s->mu);
        // Something arrived between try_recv and parking: do not sleep.
        if (pos < s->sent || s->closed) {
          lk.unlock();
          std::move(w).resume(error_code{});
          return;
        }
        const std::uint64_t ticket = s->next_ticket++;
        s->waiters.emplace(ticket, std::move(w));
        if (!slot.is_connected()) return;
        std::weak_ptr<LiveBroadcast::State> weak = s;
        slot.assign([weak, ticket](asio::cancellation_type) {
          std::shared_ptr<LiveBroadcast::State> st = weak.lock();
          if (!st) return;
          Waker mine;
          {
            std::lock_guard g(st->mu);
            auto it = st->waiters.find(ticket);
            if (it == st->waiters.end()) return;  // already woken
            mine = std::move(it->second);
            st->waiters.erase(it);
          }
          std::move(mine).resume(error_code(asio::error::operation_aborted));
        });
      },
      token);
}

}  // namespace

Task<LiveRecv> LiveReceiver::recv() {
  for (;;) {
    std::optional<LiveRecv> r = try_recv();
    if (r) co_return std::move(*r);
    std::tuple<error_code> woke = co_await wait_past(state_, pos_);
    if (std::get<0>(woke)) co_return LiveRecv{LiveRecv::Kind::Closed, 0, nullptr};
  }
}

}  // namespace dz::live
