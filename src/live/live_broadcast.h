// A bounded broadcast channel of live events: every receiver sees every
// event sent after it subscribed, in order, unless it falls more than the
// capacity behind; it is then told how many it lost and continues with the
// oldest event still held.
//
// Sending never blocks and never fails. Receiving suspends the coroutine
// until an event arrives; the wait honours Asio cancellation (for example
// the loser of an `a || b`) and then reports Closed.
//
// Thread rule: send/close and any number of receivers may run on any threads
// at once; one receiver is used by one coroutine at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "live/live_event.h"
#include "platform/task.h"

namespace dz::live {

class LiveReceiver;

class LiveBroadcast {
 public:
  explicit LiveBroadcast(std::size_t capacity);
  ~LiveBroadcast();
  LiveBroadcast(const LiveBroadcast&) = delete;
  LiveBroadcast& operator=(const LiveBroadcast&) = delete;

  /// Sends to every current receiver; with none it is simply dropped.
  void send(LiveEventPtr event);
  /// Receivers read what is still held, then get Closed.
  void close();
  /// A receiver that sees events sent from now on.
  LiveReceiver subscribe();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class LiveReceiver {
 public:
  LiveReceiver(LiveReceiver&&) noexcept = default;
  LiveReceiver& operator=(LiveReceiver&&) noexcept = default;
  ~LiveReceiver();

  /// The next event, a lag report, or Closed; never waits.
  std::optional<LiveRecv> try_recv();
  /// Waits for the next event, a lag report, or Closed.
  Task<LiveRecv> recv();

 private:
  friend class LiveBroadcast;
  LiveReceiver(std::shared_ptr<LiveBroadcast::State> s, std::uint64_t pos) : state_(std::move(s)), pos_(pos) {}
  std::shared_ptr<LiveBroadcast::State> state_;
  std::uint64_t pos_ = 0;  // index of the next event to read, over all events ever sent
};

}  // namespace dz::live
