// PeerLiveFeed: a terminal subscription's live events, read ahead by a
// forwarder coroutine so that the session loop never has to abandon a
// pending receive (which could drop an event taken in the same instant).
//
// The forwarder reads the LiveSubscription into a buffer of at most
// kLiveFeedAhead items and then waits for room; meanwhile further events
// wait in the live hub's own per-subscriber ring, whose lag report arrives
// in order. Events whose cursor was already delivered (the live hub may
// repeat one appended while subscribing) are skipped.
//
// Used on the session's strand only. Destroying the feed cancels the
// forwarder, which then releases the subscription's client place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "live/live_hub.h"
#include "platform/task.h"

namespace dz {

class PeerWakeup;

inline constexpr std::size_t kLiveFeedAhead = 8;

class PeerLiveFeed {
 public:
  /// Starts the forwarder on `executor` (the session's strand).
  PeerLiveFeed(const Executor& executor, live::LiveSubscription subscription);
  ~PeerLiveFeed();
  PeerLiveFeed(const PeerLiveFeed&) = delete;
  PeerLiveFeed& operator=(const PeerLiveFeed&) = delete;

  /// The next buffered item, or none when nothing is buffered yet. After a
  /// Closed item the feed gives nothing more.
  std::optional<live::LiveRecv> try_take();
  /// Who to wake when an item arrives (the session loop); may be null.
  void set_waker(std::shared_ptr<PeerWakeup> waker);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dz
