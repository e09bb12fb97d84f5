// The device store: every paired phone's record in the `devices` table.
//
// Each command is applied in one transaction that also reads the complete
// list, so an outcome always includes its own change and no other writer's
// half-done one. The store knows nothing of events; the device registry
// (devices/device_registry.h) announces the changes.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/result.h"
#include "platform/task.h"
#include "storage/device_records.h"
#include "storage/store_job.h"

namespace dz {

class DeviceStore {
 public:
  virtual ~DeviceStore() = default;

  /// Every record, newest change first, ties by id ascending.
  virtual Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() = 0;
  /// NotFound, DeviceNotRevoked, DuplicateFingerprint, or Persistence; a
  /// failed command changes nothing.
  virtual Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) = 0;
};

/// The SQLite implementation. Copies share the connection.
class SqliteDeviceStore final : public DeviceStore {
 public:
  /// Blocking: creates the parent directory, opens the file, applies the
  /// core schema and its migrations. Failure: Persistence with the text.
  static Result<SqliteDeviceStore, DeviceRegistryError> open(const std::filesystem::path& path);

  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override;
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) override;

  const StoreHandle& connection() const { return connection_; }

 private:
  SqliteDeviceStore(StoreHandle connection, std::shared_ptr<const std::filesystem::path> path)
      : connection_(std::move(connection)), path_(std::move(path)) {}

  StoreHandle connection_;
  std::shared_ptr<const std::filesystem::path> path_;  // kept with the store; no operation reads it
};

}  // namespace dz
