// The desktop owner's device decisions: approve, revoke, delete and the
// hand-made pending registration. Each body becomes one DeviceCommand that
// the registry applies in one store transaction, publishing its event after
// the commit; the answer is the device list read in that transaction.
#include <utility>

#include "api/device_api.h"
#include "api/json_body.h"
#include "devices/device_registry.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace dz::api {

namespace {

json::ReadResult<void> read_text(json::Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::move(s).failure();
  out = std::move(*s);
  return {};
}

json::ReadResult<void> read_flag(json::Reader& r, bool& out) {
  auto b = r.read_bool();
  if (!b) return std::move(b).failure();
  out = *b;
  return {};
}

// "approved" is a second name of "approve": one field, so giving both is a
// duplicate, reported under the field's own name.
constexpr json::FieldSpec kApprovalFields[] = {{"id", true}, {"approve", false}, {"approved", false}};
constexpr json::FieldSpec kRevokeFields[] = {{"id", true}, {"revoked", false}};
constexpr json::FieldSpec kDeleteFields[] = {{"id", true}};
constexpr json::FieldSpec kPendingFields[] = {{"name", true}, {"fingerprint", true}};

json::RecordOptions record_options(std::string_view name, std::size_t required) {
  json::RecordOptions options;
  options.unknown = json::UnknownKeys::Skip;
  options.min_array_len = required;
  options.name = name;
  return options;
}

Task<HttpResponse> apply_and_list(AppState& state, DeviceCommand command) {
  auto outcome = co_await state.devices->save_device_record(std::move(command));
  if (!outcome) co_return api_error_response(device_error_to_api_error(outcome.error()));
  co_return write_device_list_response(build_device_list_view(std::move(outcome->devices)));
}

}  // namespace

json::ReadResult<ApprovalRequest> read_approval_request(json::Reader& r) {
  ApprovalRequest out;
  bool flag_seen = false;
  auto seen = json::read_record(r, kApprovalFields, record_options("ApprovalRequest", 1),
                                [&](std::size_t i) -> json::ReadResult<void> {
                                  if (i == 0) return read_text(r, out.id);
                                  if (flag_seen) return fail(r.error("duplicate field `approve`"));
                                  flag_seen = true;
                                  return read_flag(r, out.approve);
                                });
  if (!seen) return std::move(seen).failure();
  return out;
}

json::ReadResult<RevokeRequest> read_revoke_request(json::Reader& r) {
  RevokeRequest out;
  auto seen = json::read_record(r, kRevokeFields, record_options("RevokeRequest", 1),
                                [&](std::size_t i) -> json::ReadResult<void> {
                                  if (i == 1) return read_flag(r, out.revoked);
                                  return read_text(r, out.id);
                                });
  if (!seen) return std::move(seen).failure();
  return out;
}

json::ReadResult<DeleteRequest> read_delete_request(json::Reader& r) {
  DeleteRequest out;
  auto seen = json::read_record(r, kDeleteFields, record_options("DeleteRequest", 1),
                                [&](std::size_t) { return read_text(r, out.id); });
  if (!seen) return std::move(seen).failure();
  return out;
}

json::ReadResult<PendingRequest> read_pending_request(json::Reader& r) {
  PendingRequest out;
  auto seen = json::read_record(r, kPendingFields, record_options("PendingRequest", 2),
                                [&](std::size_t i) -> json::ReadResult<void> {
                                  return read_text(r, i == 0 ? out.name : out.fingerprint);
                                });
  if (!seen) return std::move(seen).failure();
  return out;
}

Task<HttpResponse> approve_device_handler(AppState state, HttpRequest request) {
  auto body = read_json_body<ApprovalRequest>(request, read_approval_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Approve{std::move(body->id), body->approve};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> revoke_device_handler(AppState state, HttpRequest request) {
  auto body = read_json_body<RevokeRequest>(request, read_revoke_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Revoke{std::move(body->id), body->revoked};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> delete_device_handler(AppState state, HttpRequest request) {
  auto body = read_json_body<DeleteRequest>(request, read_delete_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Delete{std::move(body->id)};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> register_pending_device_handler(AppState state, HttpRequest request) {
  auto body = read_json_body<PendingRequest>(request, read_pending_request);
  if (!body) co_return std::move(body).error();
  // The clock first, then the id: both times of the new record are this
  // one reading.
  DeviceRecord record;
  record.created_at_ms = now_unix_ms();
  record.updated_at_ms = record.created_at_ms;
  record.id = new_uuid_v4_string();
  record.name = std::move(body->name);
  record.fingerprint = std::move(body->fingerprint);
  record.status = DeviceStatus::Pending;
  DeviceCommand command = DeviceCommand::Register{std::move(record)};
  co_return co_await apply_and_list(state, std::move(command));
}

}  // namespace dz::api
