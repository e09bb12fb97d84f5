// The desktop owner's device decisions: approve, revoke, delete and the
// hand-made pending registration. Each body becomes one DeviceCommand that
// the registry applies in one store transaction, publishing its event after
// the commit; the answer is the device list read in that transaction.
#include <tuple>
#include <utility>

#include "api/device_api.h"
#include "api/json_body.h"
#include "control/record_fields.h"
#include "devices/device_registry.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace dz::api {

namespace {

namespace fields = control::fields;
using fields::opt;
using fields::req;

// "approved" is a second name of "approve": one field, so giving both is a
// duplicate, reported under the field's own name. The table reads either
// key into the one member; read_approval_request refuses the second.
constexpr auto kApprovalRequest = std::tuple{
    req("id", &ApprovalRequest::id),
    opt("approve", &ApprovalRequest::approve),
    opt("approved", &ApprovalRequest::approve),
};
constexpr auto kRevokeRequest = std::tuple{req("id", &RevokeRequest::id), opt("revoked", &RevokeRequest::revoked)};
constexpr auto kDeleteRequest = std::tuple{req("id", &DeleteRequest::id)};
constexpr auto kPendingRequest =
    std::tuple{req("name", &PendingRequest::name), req("fingerprint", &PendingRequest::fingerprint)};

json::RecordOptions record_options(std::string_view name, std::size_t required) {
  json::RecordOptions options;
  options.unknown = json::UnknownKeys::Skip;
  options.min_array_len = required;
  options.name = name;
  return options;
}

Task<HttpResponse> apply_and_list(const AppState& state, DeviceCommand command) {
  auto outcome = co_await state.devices->save_device_record(std::move(command));
  if (!outcome) co_return api_error_response(device_error_to_api_error(outcome.error()));
  co_return write_device_list_response(build_device_list_view(std::move(outcome->devices)));
}

}  // namespace

json::ReadResult<ApprovalRequest> read_approval_request(json::Reader& r) {
  ApprovalRequest out;
  bool flag_seen = false;
  const auto specs = fields::field_specs(kApprovalRequest);
  auto seen = json::read_record(r, specs, record_options("ApprovalRequest", 1),
                                [&](std::size_t i) -> json::ReadResult<void> {
                                  if (i > 0) {
                                    if (flag_seen) return fail(r.error("duplicate field `approve`"));
                                    flag_seen = true;
                                  }
                                  return fields::read_field(r, out, kApprovalRequest, i);
                                });
  if (!seen) return std::move(seen).failure();
  return out;
}

json::ReadResult<RevokeRequest> read_revoke_request(json::Reader& r) {
  return fields::read_record_of<RevokeRequest>(r, kRevokeRequest, record_options("RevokeRequest", 1));
}

json::ReadResult<DeleteRequest> read_delete_request(json::Reader& r) {
  return fields::read_record_of<DeleteRequest>(r, kDeleteRequest, record_options("DeleteRequest", 1));
}

json::ReadResult<PendingRequest> read_pending_request(json::Reader& r) {
  return fields::read_record_of<PendingRequest>(r, kPendingRequest, record_options("PendingRequest", 2));
}

Task<HttpResponse> approve_device_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<ApprovalRequest>(request, read_approval_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Approve{std::move(body->id), body->approve};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> revoke_device_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<RevokeRequest>(request, read_revoke_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Revoke{std::move(body->id), body->revoked};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> delete_device_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<DeleteRequest>(request, read_delete_request);
  if (!body) co_return std::move(body).error();
  DeviceCommand command = DeviceCommand::Delete{std::move(body->id)};
  co_return co_await apply_and_list(state, std::move(command));
}

Task<HttpResponse> register_pending_device_handler(const AppState& state, HttpRequest request) {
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
