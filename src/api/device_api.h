// The device list view: what every device answer of the local API shows of
// the paired phones, GET "/api/devices", and the table that turns a device
// registry error into an ApiError; the device actions (approve, revoke,
// delete, pending registration) and the identity rotation, each answered
// with that view.
//
// The view has two forms from one writer: field by field in the order below
// (the device routes), or with every object's keys sorted, the form of a
// value map (inside the desktop snapshot and the identity rotation answer,
// written with json::Writer::Keys::Sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/http_types.h"
#include "api/router.h"
#include "control/json.h"
#include "platform/result.h"
#include "services/app_state.h"
#include "storage/device_records.h"

namespace dz::api {

struct DeviceView {
  std::string id;
  std::string name;
  std::string fingerprint;
  bool trusted = false;  // status "allowed"
  bool pending = false;  // status "pending"
  /// The last update's time, when allowed.
  std::optional<std::string> approved_at;
  /// The last update's time, when revoked.
  std::optional<std::string> revoked_at;
  std::int64_t updated_at_ms = 0;
};

struct DeviceCounts {
  std::uint64_t total = 0;
  std::uint64_t allowed = 0;
  std::uint64_t pending = 0;
  std::uint64_t revoked = 0;
};

struct DevicePolicy {
  bool enforce_public_devices = true;
};

/// {"ok","policy","devices","counts","serverTimeMs"} in this order.
struct DeviceListView {
  bool ok = true;
  DevicePolicy policy;
  std::vector<DeviceView> devices;  // in the order given
  DeviceCounts counts;
  std::int64_t server_time_ms = 0;  // read once, when built
};

/// Never fails; out-of-range times show as "1970-01-01T00:00:00Z".
DeviceListView build_device_list_view(std::vector<DeviceRecord> records);

/// The view as one object; an absent time is null.
void write_device_list_view(const DeviceListView& view, json::Writer& w);
/// The view's members without the braces, for an answer that adds its own.
void write_device_list_members(const DeviceListView& view, json::Writer& w);
/// 200 with the view written field by field, or the error envelope.
HttpResponse write_device_list_response(const Result<DeviceListView, ApiError>& result);

/// NotFound 404 "device_not_found", DeviceNotRevoked 409
/// "device_not_revoked", DuplicateFingerprint 409 "duplicate_fingerprint",
/// Persistence 500 "device_persistence_failed"; the message is the error's
/// display text.
ApiError device_error_to_api_error(const DeviceRegistryError& error);

Task<HttpResponse> list_devices_handler(const AppState& state);

// ---- Device actions ------------------------------------------------------------
// Request bodies ignore keys they do not define; texts are taken exactly as
// sent (not trimmed, any length, empty allowed).

struct ApprovalRequest {
  std::string id;
  /// Also accepted as "approved"; both at once are a duplicate field.
  bool approve = true;
};
struct RevokeRequest {
  std::string id;
  bool revoked = true;
};
struct DeleteRequest {
  std::string id;
};
struct PendingRequest {
  std::string name;
  std::string fingerprint;
};

json::ReadResult<ApprovalRequest> read_approval_request(json::Reader& r);
json::ReadResult<RevokeRequest> read_revoke_request(json::Reader& r);
json::ReadResult<DeleteRequest> read_delete_request(json::Reader& r);
json::ReadResult<PendingRequest> read_pending_request(json::Reader& r);

/// Each answers 200 with the device list of its own transaction, or the
/// device error table's ApiError; a body the reader refuses is answered in
/// plain text before any command runs.
Task<HttpResponse> approve_device_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> revoke_device_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> delete_device_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> register_pending_device_handler(const AppState& state, HttpRequest request);

// ---- Identity rotation -----------------------------------------------------------

struct RotateCredentialsRequest {
  /// Only an explicit false is refused ("device_reset_required").
  bool clear_devices = true;
};
json::ReadResult<RotateCredentialsRequest> read_rotate_credentials_request(json::Reader& r);

/// POST "/api/security/rotate": revokes every device, deletes every resume
/// credential, replaces the identity and clears the pairing tickets, all
/// while the admission gate keeps phone admissions out; answers the new
/// fingerprint, both counts and the device list (a sorted value map).
Task<HttpResponse> rotate_identity_handler(const AppState& state, HttpRequest request);

/// GET "/api/devices", the four device actions and the identity rotation.
Router device_api_router(const AppState& state);

}  // namespace dz::api
