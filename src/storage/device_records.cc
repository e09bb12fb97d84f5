/*
 * Turns device errors and records into the forms handed to callers. A DeviceRegistryError is read
 * four ways, as code, category, sentence and debug text, each picked by a switch on `kind` alone;
 * the cause in `text` appears only in the two text forms of Persistence. A DeviceRecord becomes
 * one JSON object, written either into a caller's writer or into a fresh string. Nothing here
 * keeps state, so the calls need no order.
 */
#include "storage/device_records.h"

#include "platform/any_error.h"

namespace dz {

std::string_view DeviceRegistryError::code() const {
  switch (kind) {
    case Kind::NotFound: return "device_not_found";
    case Kind::DeviceNotRevoked: return "device_not_revoked";
    case Kind::DuplicateFingerprint: return "duplicate_fingerprint";
    case Kind::Persistence: return "device_persistence_failed";
  }
  // Reached only if `kind` holds a value outside the enum; it then reads as a persistence failure,
  // matching the Internal fallback in category().
  return "device_persistence_failed";
}

ErrorCategory DeviceRegistryError::category() const {
  switch (kind) {
    case Kind::NotFound: return ErrorCategory::NotFound;
    case Kind::DeviceNotRevoked:
    case Kind::DuplicateFingerprint: return ErrorCategory::Conflict;
    case Kind::Persistence: return ErrorCategory::Internal;
  }
  return ErrorCategory::Internal;
}

std::string DeviceRegistryError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "device not found";
    case Kind::DeviceNotRevoked:
      return "only a revoked device record can be deleted";
    case Kind::DuplicateFingerprint:
      return "device fingerprint already belongs to another device";
    case Kind::Persistence:
      return "device persistence failed: " + text;
  }
  return {};
}

std::string DeviceRegistryError::debug() const {
  switch (kind) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::DeviceNotRevoked:
      return "DeviceNotRevoked";
    case Kind::DuplicateFingerprint:
      return "DuplicateFingerprint";
    case Kind::Persistence:
      return "Persistence(" + debug_quote(text) + ")";
  }
  return {};
}

void write_device_record_json(const DeviceRecord& d, json::Writer& w) {
  w.begin_object();
  w.key("id");
  w.string(d.id);
  w.key("name");
  w.string(d.name);
  w.key("fingerprint");
  w.string(d.fingerprint);
  // The key is written even without a value, so every record has the same seven members.
  w.key("publicKeyBase64");
  if (d.public_key_base64) {
    w.string(*d.public_key_base64);
  } else {
    w.null();
  }
  w.key("status");
  w.string(wire_name(d.status));
  w.key("createdAtMs");
  w.i64(d.created_at_ms);
  w.key("updatedAtMs");
  w.i64(d.updated_at_ms);
  w.end_object();
}

std::string device_record_to_json(const DeviceRecord& record) {
  std::string out;
  json::Writer w(out);
  write_device_record_json(record, w);
  return out;
}

}  // namespace dz
