/*
 * Moves live events from a subscription into a small buffer that the session loop empties. The
 * forwarder coroutine and the feed share State through a shared_ptr, so the forwarder can finish
 * after the feed is gone. Taking an item signals room to the forwarder, and buffering one wakes
 * the loop.
 */
#include "e2ee_peer/peer_live_feed.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <deque>
#include <exception>
#include <utility>

#include "e2ee_peer/peer_wakeup.h"

namespace dz {

namespace asio = boost::asio;

struct PeerLiveFeed::State {
  std::deque<live::LiveRecv> buffer;
  PeerWakeup room;  // the forwarder waits here while the buffer is full
  std::shared_ptr<PeerWakeup> waker;
  asio::cancellation_signal cancel;
  bool stopped = false;
  bool closed = false;  // a Closed item was buffered; nothing follows it
  std::optional<std::uint64_t> last_cursor;
};

namespace {

void wake(PeerLiveFeed::State& st) {
  if (st.waker) st.waker->notify();
}

Task<void> forward(std::shared_ptr<PeerLiveFeed::State> st, live::LiveSubscription sub) {
  while (!st->stopped) {
    if (st->buffer.size() >= kLiveFeedAhead) {
      // Loops back after waking to check `stopped` and the size again, since the destructor
      // notifies too.
      co_await st->room.wait();
      continue;
    }
    live::LiveRecv item = co_await live::next_live_event(sub);
    if (st->stopped) break;  // a Closed here may be our own cancellation
    if (item.kind == live::LiveRecv::Kind::Event) {
      // With last_cursor 12, events 11 and 12 are skipped and 13 passes. Items that are not events
      // bypass this test.
      if (st->last_cursor && item.event->cursor <= *st->last_cursor) continue;
      st->last_cursor = item.event->cursor;
    }
    const bool closed = item.kind == live::LiveRecv::Kind::Closed;
    st->buffer.push_back(std::move(item));
    wake(*st);
    if (closed) {
      st->closed = true;
      break;
    }
  }
  // `sub` ends here, on the strand, releasing the live hub's client place.
}

}  // namespace

PeerLiveFeed::PeerLiveFeed(const Executor& executor, live::LiveSubscription subscription)
    : state_(std::make_shared<State>()) {
  asio::co_spawn(executor, forward(state_, std::move(subscription)),
                 asio::bind_cancellation_slot(state_->cancel.slot(), [](std::exception_ptr) {}));
}

PeerLiveFeed::~PeerLiveFeed() {
  // Set before the wake-up and cancellation, so the forwarder sees it whichever one resumes it.
  state_->stopped = true;
  state_->waker.reset();
  state_->room.notify();
  state_->cancel.emit(asio::cancellation_type::terminal);
}

std::optional<live::LiveRecv> PeerLiveFeed::try_take() {
  if (state_->buffer.empty()) return std::nullopt;
  live::LiveRecv item = std::move(state_->buffer.front());
  state_->buffer.pop_front();
  state_->room.notify();
  return item;
}

void PeerLiveFeed::set_waker(std::shared_ptr<PeerWakeup> waker) {
  state_->waker = std::move(waker);
  // Items buffered before a waker was set woke nobody, so they are announced now.
  if (!state_->buffer.empty()) wake(*state_);
}

}  // namespace dz
