#include "api/device_api.h"

#include <utility>

#include "api/api_records.h"
#include "api/state_route.h"
#include "devices/device_registry.h"
#include "platform/clock.h"

namespace dz::api {

DeviceListView build_device_list_view(std::vector<DeviceRecord> records) {
  DeviceListView view;
  view.devices.reserve(records.size());
  for (DeviceRecord& record : records) {
    DeviceView d;
    std::string at = format_rfc3339_utc(record.updated_at_ms);
    d.id = std::move(record.id);
    d.name = std::move(record.name);
    d.fingerprint = std::move(record.fingerprint);
    d.trusted = record.status == DeviceStatus::Allowed;
    d.pending = record.status == DeviceStatus::Pending;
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
  view.counts.total = view.devices.size();
  view.server_time_ms = now_unix_ms();
  return view;
}

namespace {
void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}
json::Value optional_string_value(const std::optional<std::string>& s) {
  return s ? json::Value::string(*s) : json::Value::null();
}
}  // namespace

void write_device_list_view(const DeviceListView& view, json::Writer& w) {
  w.begin_object();
  w.key("ok");
  w.boolean(view.ok);
  w.key("policy");
  w.begin_object();
  w.key("enforcePublicDevices");
  w.boolean(view.policy.enforce_public_devices);
  w.end_object();
  w.key("devices");
  w.begin_array();
  for (const DeviceView& d : view.devices) {
    w.begin_object();
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.key("fingerprint");
    w.string(d.fingerprint);
    w.key("trusted");
    w.boolean(d.trusted);
    w.key("pending");
    w.boolean(d.pending);
    w.key("approvedAt");
    write_optional_string(w, d.approved_at);
    w.key("revokedAt");
    write_optional_string(w, d.revoked_at);
    w.key("updatedAtMs");
    w.i64(d.updated_at_ms);
    w.end_object();
  }
  w.end_array();
  w.key("counts");
  w.begin_object();
  w.key("total");
  w.u64(view.counts.total);
  w.key("allowed");
  w.u64(view.counts.allowed);
  w.key("pending");
  w.u64(view.counts.pending);
  w.key("revoked");
  w.u64(view.counts.revoked);
  w.end_object();
  w.key("serverTimeMs");
  w.i64(view.server_time_ms);
  w.end_object();
}

HttpResponse write_device_list_response(const Result<DeviceListView, ApiError>& result) {
  if (!result) return api_error_response(result.error());
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  write_device_list_view(*result, w);
  return json_response(std::move(body));
}

json::Value device_view_to_value(const std::vector<DeviceView>& devices) {
  json::Value::Array out;
  out.reserve(devices.size());
  for (const DeviceView& d : devices) {
    json::Value::Object o;
    o["id"] = json::Value::string(d.id);
    o["name"] = json::Value::string(d.name);
    o["fingerprint"] = json::Value::string(d.fingerprint);
    o["trusted"] = json::Value::boolean(d.trusted);
    o["pending"] = json::Value::boolean(d.pending);
    o["approvedAt"] = optional_string_value(d.approved_at);
    o["revokedAt"] = optional_string_value(d.revoked_at);
    o["updatedAtMs"] = i64_value(d.updated_at_ms);
    out.push_back(json::Value::object(std::move(o)));
  }
  return json::Value::array(std::move(out));
}

json::Value device_counts_to_value(const DeviceCounts& counts) {
  json::Value::Object o;
  o["total"] = u64_value(counts.total);
  o["allowed"] = u64_value(counts.allowed);
  o["pending"] = u64_value(counts.pending);
  o["revoked"] = u64_value(counts.revoked);
  return json::Value::object(std::move(o));
}

json::Value device_policy_to_value(const DevicePolicy& policy) {
  json::Value::Object o;
  o["enforcePublicDevices"] = json::Value::boolean(policy.enforce_public_devices);
  return json::Value::object(std::move(o));
}

json::Value device_list_view_to_value(const DeviceListView& view) {
  json::Value::Object o;
  o["ok"] = json::Value::boolean(view.ok);
  o["policy"] = device_policy_to_value(view.policy);
  o["devices"] = device_view_to_value(view.devices);
  o["counts"] = device_counts_to_value(view.counts);
  o["serverTimeMs"] = i64_value(view.server_time_ms);
  return json::Value::object(std::move(o));
}

ApiError device_error_to_api_error(const DeviceRegistryError& error) { return to_api_error(error); }

Task<HttpResponse> list_devices_handler(const AppState& state) {
  auto records = co_await state.devices->store()->list_devices();
  if (!records) co_return api_error_response(device_error_to_api_error(records.error()));
  co_return write_device_list_response(build_device_list_view(std::move(*records)));
}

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
