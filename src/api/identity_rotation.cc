// POST "/api/security/rotate": a new desktop identity, and nothing that
// phones hold against the old one stays valid: every device is revoked,
// every resume credential deleted, every pairing ticket cleared.
//
// Nothing is undone after a failure: each step's effect is itself safe to
// keep (a revoked device, a deleted credential), and a repeated request
// goes through the same steps, skipping what is already revoked.
#include <tuple>
#include <utility>

#include "api/api_records.h"
#include "api/device_api.h"
#include "api/json_body.h"
#include "control/record_fields.h"
#include "devices/device_registry.h"
#include "platform/blocking_pool.h"
#include "secure_channel/e2ee_context.h"
#include "storage/resume_credential_store.h"

namespace dz::api {

namespace {

constexpr auto kRotateCredentialsRequest =
    std::tuple{control::fields::opt("clearDevices", &RotateCredentialsRequest::clear_devices)};

// The answer is the device list view with these three beside its members,
// all keys sorted as in a value map.
struct RotationOutcome {
  std::string fingerprint;
  std::uint64_t invalidated_resume_credentials = 0;
  std::uint64_t invalidated_tickets = 0;
};
constexpr auto kRotationOutcome = std::tuple{
    control::fields::req("fingerprint", &RotationOutcome::fingerprint),
    control::fields::req("invalidatedResumeCredentials", &RotationOutcome::invalidated_resume_credentials),
    control::fields::req("invalidatedTickets", &RotationOutcome::invalidated_tickets),
};

ApiError device_reset_required() {
  return api_bad_request("device_reset_required", "轮换端到端加密身份时必须同时撤销旧设备授权。");
}
ApiError credential_reset_failed() {
  return api_internal_error("resume_credential_reset_failed", "无法清除旧设备的加密重连凭证。");
}
ApiError rotation_task_failed() {
  return api_internal_error("identity_rotation_failed", "端到端加密身份轮换任务没有完成。");
}
ApiError identity_store_failed() {
  return api_internal_error("identity_rotation_failed", "无法更新当前用户安全存储中的端到端加密身份。");
}

// Revokes every listed device that is not revoked yet, in list order. A
// device that is gone by the time its turn comes (deleted meanwhile, which
// needs it revoked first) is what the sweep wants anyway: it counts as done.
Task<Result<void, DeviceRegistryError>> revoke_all(const DeviceRegistry& registry,
                                                   const std::vector<DeviceRecord>& devices) {
  for (const DeviceRecord& device : devices) {
    if (device.status == DeviceStatus::Revoked) continue;
    DeviceCommand command = DeviceCommand::Revoke{device.id, true};
    auto revoked = co_await registry.save_device_record(std::move(command));
    if (!revoked && revoked.error().kind != DeviceRegistryError::Kind::NotFound) co_return fail(revoked.error());
  }
  co_return Result<void, DeviceRegistryError>{};
}

}  // namespace

json::ReadResult<RotateCredentialsRequest> read_rotate_credentials_request(json::Reader& r) {
  return control::fields::read_record_of<RotateCredentialsRequest>(
      r, kRotateCredentialsRequest,
      {.unknown = json::UnknownKeys::Skip, .min_array_len = 0, .name = "RotateCredentialsRequest"});
}

Task<HttpResponse> rotate_identity_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<RotateCredentialsRequest>(request, read_rotate_credentials_request);
  if (!body) co_return std::move(body).error();
  if (!body->clear_devices) co_return api_error_response(device_reset_required());

  // Phone admissions stay out from the first device read until the tickets
  // are cleared: a phone admitted in between would keep a pending record and
  // a resume credential past the rotation. Admissions already under way
  // finish first, and the sweep below then covers what they wrote.
  AsyncRwGuard admissions = co_await state.e2ee->begin_rotation();

  auto listed = co_await state.devices->store()->list_devices();
  if (!listed) co_return api_error_response(device_error_to_api_error(listed.error()));
  auto revoked = co_await revoke_all(*state.devices, *listed);
  if (!revoked) co_return api_error_response(device_error_to_api_error(revoked.error()));
  auto devices = co_await state.devices->store()->list_devices();
  if (!devices) co_return api_error_response(device_error_to_api_error(devices.error()));

  auto deleted = co_await state.resume_credentials->delete_all_resume_credentials();
  if (!deleted) co_return api_error_response(credential_reset_failed());

  E2eeContext context = *state.e2ee;
  auto job = [context = std::move(context)] { return rotate_identity_blocking(context); };
  auto rotated = co_await run_blocking(std::move(job));
  admissions.release();
  if (!rotated) co_return api_error_response(rotation_task_failed());
  if (!*rotated) co_return api_error_response(identity_store_failed());

  const DeviceListView view = build_device_list_view(std::move(*devices));
  const RotationOutcome outcome{std::move((*rotated)->fingerprint), *deleted, (*rotated)->tickets_invalidated};
  co_return written_json_response(
      [&](json::Writer& w) {
        w.begin_object();
        write_device_list_members(view, w);
        control::fields::write_members(w, outcome, kRotationOutcome);
        w.end_object();
      },
      json::Writer::Keys::Sorted);
}

}  // namespace dz::api
