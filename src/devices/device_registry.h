// DeviceRegistry: the only way paired phones are added, approved, revoked
// or removed. It applies one DeviceCommand through the DeviceStore and, once
// the transaction has committed, announces the change on the EventBus, so a
// subscriber never sees an event for a change that was rolled back.
//
// Stateless: copies share the store and the bus. Two concurrent commands
// publish in the order they finish.
#pragma once

#include <memory>

#include "events/event_bus.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/device_records.h"
#include "storage/device_store.h"

namespace dz {

class DeviceRegistry {
 public:
  DeviceRegistry(std::shared_ptr<DeviceStore> store, EventBus events)
      : store_(std::move(store)), events_(std::move(events)) {}

  /// Applies `command`; on success publishes device_pending (Register) or
  /// device_changed for the outcome's record, then device_deleted for its
  /// deleted id. A failure publishes nothing and is returned unchanged.
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> save_device_record(DeviceCommand command) const;

  const std::shared_ptr<DeviceStore>& store() const { return store_; }
  const EventBus& events() const { return events_; }

 private:
  std::shared_ptr<DeviceStore> store_;
  EventBus events_;
};

}  // namespace dz
