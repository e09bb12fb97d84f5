// DeviceRecord, DeviceCommand, DeviceCommandOutcome and DeviceRegistryError:
// the types shared by the device store, the device registry and the desktop
// events that announce device changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "control/enums.h"
#include "control/json.h"
#include "platform/error_category.h"

namespace dz {

/// One paired phone. Handed out as copies, never shared.
struct DeviceRecord {
  std::string id;  // UUID v4, made by the side that registers the phone
  std::string name;
  std::string fingerprint;  // of the phone's static public key; unique
  std::optional<std::string> public_key_base64;
  DeviceStatus status = DeviceStatus::Pending;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

/// The only changes a device record can undergo.
struct DeviceCommand {
  /// Enter a new phone as pending, or confirm an existing record with the
  /// same fingerprint and key.
  struct Register {
    DeviceRecord record;
  };
  /// "allowed" when `approve`, else "revoked".
  struct Approve {
    std::string id;
    bool approve = true;
  };
  /// "revoked" when `revoked`, else "allowed".
  struct Revoke {
    std::string id;
    bool revoked = true;
  };
  /// Remove a revoked record.
  struct Delete {
    std::string id;
  };

  template <class C>
  requires std::is_constructible_v<std::variant<Register, Approve, Revoke, Delete>, C &&> DeviceCommand(C&& command)
      : value(std::forward<C>(command)) {}

  std::variant<Register, Approve, Revoke, Delete> value;
};

/// The answer to a command. Register, Approve and Revoke fill `record`;
/// Delete fills `deleted_id`. `devices` is every record after the command,
/// newest change first, ties by id.
struct DeviceCommandOutcome {
  std::optional<DeviceRecord> record;
  std::optional<std::string> deleted_id;
  std::vector<DeviceRecord> devices;
};

/// The error of the device store and the device registry.
struct DeviceRegistryError {
  enum class Kind { NotFound, DeviceNotRevoked, DuplicateFingerprint, Persistence };

  Kind kind = Kind::NotFound;
  std::string text;  // cause, for Persistence

  static DeviceRegistryError not_found() { return {Kind::NotFound, {}}; }
  static DeviceRegistryError device_not_revoked() { return {Kind::DeviceNotRevoked, {}}; }
  static DeviceRegistryError duplicate_fingerprint() { return {Kind::DuplicateFingerprint, {}}; }
  static DeviceRegistryError persistence(std::string t) { return {Kind::Persistence, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  /// "device_not_found", "device_not_revoked", "duplicate_fingerprint",
  /// "device_persistence_failed".
  std::string_view code() const;
  ErrorCategory category() const;

  friend bool operator==(const DeviceRegistryError&, const DeviceRegistryError&) = default;
};

/// {"id","name","fingerprint","publicKeyBase64","status","createdAtMs",
/// "updatedAtMs"}, compact, with null for a missing key.
void write_device_record_json(const DeviceRecord& record, json::Writer& w);
std::string device_record_to_json(const DeviceRecord& record);

}  // namespace dz
