// The device store: every paired phone's record in the `devices` table.
//
// Each command is applied in one transaction that also reads the complete
// list, so an outcome always includes its own change and no other writer's
// half-done one. The store knows nothing of events; the device registry
// (devices/device_registry.h) announces the changes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
  /// The record with this fingerprint, if any (fingerprints are unique).
  /// By default read out of list_devices().
  virtual Task<Result<std::optional<DeviceRecord>, DeviceRegistryError>> find_device_by_fingerprint(
      std::string fingerprint);
  /// NotFound, DeviceNotRevoked, DuplicateFingerprint, or Persistence; a
  /// failed command changes nothing.
  virtual Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) = 0;
};

/// The SQLite implementation. Copies share the connection and a copy of
/// the table in memory: every phone message is authorised against its
/// device record, and reading the whole table on the blocking pool each
/// time cost a thread hand-off plus time linear in the devices, per message
/// of every phone. The copy is what the daemon knows of every device and is
/// kept current by the commands themselves: a command leaves it in place
/// while it writes (until its commit it is still the table, and a phone's
/// message never waits for another device's write) and replaces it with the
/// table it read inside its transaction, under the connection's lock,
/// before it returns. Reads that find no copy (at start, or after a failed
/// write) take it on the blocking pool under the same lock, so a read never
/// installs a copy older than a command that has already returned. The
/// daemon is the database's only writer: serve holds its state
/// directory's lock for its life (lock_state_directory, daemon/
/// state_directory.h), so no second daemon opens the file meanwhile.
class SqliteDeviceStore final : public DeviceStore {
 public:
  /// Blocking: creates the parent directory, opens the file, applies the
  /// core schema and its migrations. Failure: Persistence with the text.
  static Result<SqliteDeviceStore, DeviceRegistryError> open(const std::filesystem::path& path);

  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override;
  Task<Result<std::optional<DeviceRecord>, DeviceRegistryError>> find_device_by_fingerprint(
      std::string fingerprint) override;
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) override;

  const StoreHandle& connection() const { return connection_; }

  struct Snapshot;
  struct Cache;

 private:
  SqliteDeviceStore(StoreHandle connection, std::shared_ptr<const std::filesystem::path> path);

  /// The table as of the last read, taking it on the blocking pool first
  /// when no copy is held.
  Task<Result<std::shared_ptr<const Snapshot>, DeviceRegistryError>> snapshot();

  StoreHandle connection_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<const std::filesystem::path> path_;  // kept with the store; no operation reads it
};

}  // namespace dz
