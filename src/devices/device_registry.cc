/*
 * Applies a device command through the store, then turns the committed outcome into events, the
 * record's event before the deletion's.
 */
#include "devices/device_registry.h"

#include <variant>

namespace dz {

Task<Result<DeviceCommandOutcome, DeviceRegistryError>> DeviceRegistry::save_device_record(
    DeviceCommand command) const {
  // Read before the command is moved into the store, since its variant cannot be relied on
  // afterwards.
  const bool is_register = std::holds_alternative<DeviceCommand::Register>(command.value);
  auto outcome = co_await store_->apply_device_command(std::move(command));
  if (!outcome) co_return outcome;
  if (outcome->record) {
    if (is_register) {
      (void)events_.publish_event(EventKind::DevicePending{*outcome->record});
    } else {
      (void)events_.publish_event(EventKind::DeviceChanged{*outcome->record});
    }
  }
  if (outcome->deleted_id) (void)events_.publish_event(EventKind::DeviceDeleted{*outcome->deleted_id});
  co_return outcome;
}

}  // namespace dz
