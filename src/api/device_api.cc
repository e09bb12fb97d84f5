/*
 * Builds the device list view from stored records, writes it as JSON and routes the device
 * endpoints. Records go in by value and are consumed: build_device_list_view moves their texts
 * into the view and counts statuses in the same pass. Constant field tables then fix the key names
 * and their order, and every writer here goes through them, so a new member shows up in the
 * answers only once its table lists it.
 */
#include "api/device_api.h"

#include <tuple>
#include <utility>

#include "api/api_records.h"
#include "api/state_route.h"
#include "control/record_fields.h"
#include "devices/device_registry.h"
#include "platform/clock.h"

namespace dz::api {

DeviceListView build_device_list_view(std::vector<DeviceRecord> records) {
  DeviceListView view;
  view.devices.reserve(records.size());
  // Taken by non-const reference because the loop moves the texts out of each record; the vector
  // is not read again afterwards.
  for (DeviceRecord& record : records) {
    DeviceView d;
    // The record holds a single time, so approval and revocation are both shown as the last
    // update. A later update that keeps the status therefore moves the shown time too.
    std::string at = format_rfc3339_utc(record.updated_at_ms);
    d.id = std::move(record.id);
    d.name = std::move(record.name);
    d.fingerprint = std::move(record.fingerprint);
    d.trusted = record.status == DeviceStatus::Allowed;
    d.pending = record.status == DeviceStatus::Pending;
    // At most one of the two times gets set. A pending device leaves both empty, which the table
    // writes as null, and its formatted time is dropped.
    switch (record.status) {
      case DeviceStatus::Allowed:
        d.approved_at = std::move(at);
        ++view.counts.allowed;
        break;
      case DeviceStatus::Revoked:
        d.revoked_at = std::move(at);
        ++view.counts.revoked;
        break;
      case DeviceStatus::Pending:
        ++view.counts.pending;
        break;
    }
    d.updated_at_ms = record.updated_at_ms;
    view.devices.push_back(std::move(d));
  }
  // Counted from the view rather than summed: two allowed and one pending record give total 3,
  // allowed 2, pending 1, revoked 0.
  view.counts.total = view.devices.size();
  view.server_time_ms = now_unix_ms();
  return view;
}

namespace fields = control::fields;
using fields::null_when_absent;
using fields::req;
using fields::Tag;

// The view's field order; the value form (the desktop snapshot, the identity
// rotation) is the same table written with sorted keys.
constexpr auto table(Tag<DeviceView>) {
  return std::tuple{
      req("id", &DeviceView::id),
      req("name", &DeviceView::name),
      req("fingerprint", &DeviceView::fingerprint),
      req("trusted", &DeviceView::trusted),
      req("pending", &DeviceView::pending),
      null_when_absent("approvedAt", &DeviceView::approved_at),
      null_when_absent("revokedAt", &DeviceView::revoked_at),
      req("updatedAtMs", &DeviceView::updated_at_ms),
  };
}
constexpr auto table(Tag<DeviceCounts>) {
  return std::tuple{
      req("total", &DeviceCounts::total),
      req("allowed", &DeviceCounts::allowed),
      req("pending", &DeviceCounts::pending),
      req("revoked", &DeviceCounts::revoked),
  };
}
constexpr auto table(Tag<DevicePolicy>) {
  return std::tuple{req("enforcePublicDevices", &DevicePolicy::enforce_public_devices)};
}
// The top level of the view; policy, devices and counts are records themselves, with their own
// tables above.
constexpr auto kDeviceListView = std::tuple{
    req("ok", &DeviceListView::ok),
    req("policy", &DeviceListView::policy),
    req("devices", &DeviceListView::devices),
    req("counts", &DeviceListView::counts),
    req("serverTimeMs", &DeviceListView::server_time_ms),
};

void write_device_list_members(const DeviceListView& view, json::Writer& w) {
  fields::write_members(w, view, kDeviceListView);
}

void write_device_list_view(const DeviceListView& view, json::Writer& w) {
  fields::write_fields(w, view, kDeviceListView);
}

HttpResponse write_device_list_response(const Result<DeviceListView, ApiError>& result) {
  if (!result) return api_error_response(result.error());
  // The lambda only borrows the view. That holds because written_json_response runs it before
  // returning and keeps just the finished string.
  return written_json_response([&](json::Writer& w) { write_device_list_view(*result, w); });
}

ApiError device_error_to_api_error(const DeviceRegistryError& error) { return to_api_error(error); }

Task<HttpResponse> list_devices_handler(const AppState& state) {
  auto records = co_await state.devices->store()->list_devices();
  // A failed read goes through the same error mapping as the device actions, so clients see one
  // set of codes.
  if (!records) co_return api_error_response(device_error_to_api_error(records.error()));
  co_return write_device_list_response(build_device_list_view(std::move(*records)));
}

// Every route gets the same shared state. Only the list handler is a plain read; the POST routes
// lead to handlers that change devices or the identity.
Router device_api_router(const AppState& state) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", "/api/devices", state_route(shared, list_devices_handler));
  router.route("POST", "/api/devices/approve",
               state_route(shared, approve_device_handler));
  router.route("POST", "/api/devices/revoke",
               state_route(shared, revoke_device_handler));
  router.route("POST", "/api/devices/delete",
               state_route(shared, delete_device_handler));
  router.route("POST", "/api/security/rotate",
               state_route(shared, rotate_identity_handler));
  router.route("POST", "/v1/devices/pending", state_route(shared, register_pending_device_handler));
  return router;
}

}  // namespace dz::api
