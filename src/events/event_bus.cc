#include "events/event_bus.h"

#include <algorithm>

#include "platform/clock.h"

namespace dz {

EventBus::EventBus(std::size_t requested_capacity)
    : capacity_(std::max(requested_capacity, kMinCapacity)), sender_(capacity_, capacity_) {}

EventPtr EventBus::publish_event(EventKind kind) const {
  auto event = std::make_shared<DesktopEvent>(DesktopEvent{0, now_unix_ms(), std::move(kind)});
  // The sequence number is taken under the channel's lock, so subscribers
  // and the ring see events in sequence order even with concurrent
  // publishers. Nobody else holds the event until it is in the ring.
  sender_.send_with([&event](std::uint64_t position) {
    event->sequence = position;
    return EventPtr(event);
  });
  return event;
}

std::vector<EventPtr> EventBus::recent_events(std::size_t limit) const {
  return sender_.recent(std::clamp<std::size_t>(limit, 1, capacity_));
}

}  // namespace dz
