// EventBus: the daemon's desktop event stream. Device changes, task changes,
// failed task commands and the service_ready announcement are stamped with
// a sequence number and a time, kept in a replay ring of the newest events,
// and broadcast to every current subscriber (the desktop event WebSocket,
// each encrypted peer session).
//
// A cheap handle: copies share the channel, the sequence and the ring. Any
// thread may publish; publishing never waits for subscribers and never
// fails. A subscriber that falls more than capacity() events behind learns
// how many it lost on its next receive.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "events/broadcast_channel.h"
#include "events/desktop_event.h"

namespace dz {

/// Events are immutable once published and shared by every subscriber.
using EventPtr = std::shared_ptr<const DesktopEvent>;
using EventReceiver = BroadcastReceiver<EventPtr>;

class EventBus {
 public:
  static constexpr std::size_t kMinCapacity = 16;

  /// Capacity = max(requested, 16): the replay ring keeps that many events,
  /// and the channel holds that many rounded up to a power of two. Start-up
  /// asks for 512. The bus starts without subscribers.
  explicit EventBus(std::size_t requested_capacity);

  /// Stamps the next sequence number (1 for the first event) and the current
  /// time, keeps the event in the ring and sends it to every subscriber.
  EventPtr publish_event(EventKind kind) const;

  /// The newest min(max(limit, 1), capacity) events, oldest first.
  std::vector<EventPtr> recent_events(std::size_t limit) const;

  /// Receives the events published after this call, in sequence order.
  EventReceiver subscribe_events() const { return sender_.subscribe(); }

  std::size_t capacity() const { return capacity_; }
  std::size_t subscriber_count() const { return sender_.receiver_count(); }

 private:
  std::size_t capacity_;
  BroadcastSender<EventPtr> sender_;
};

}  // namespace dz
