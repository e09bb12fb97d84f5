/*
 * Serves one path with two methods, both ending in the same response builder. GET awaits the
 * launcher's current mode; POST parses the body into a mode, awaits the launcher's setter and
 * answers with the mode it just sent. No policy is stored here: the launcher reached through
 * AppState holds it, and both routes share one SharedAppState.
 */
#include "api/computer_policy.h"

#include <string>
#include <tuple>

#include "api/api_error.h"
#include "api/json_body.h"
#include "api/state_route.h"
#include "control/record_fields.h"
#include "task_launch/task_launcher.h"

namespace dz::api {

namespace {

constexpr std::string_view kPath = "/v1/computer-policy/codex-permission";

struct SetPolicyRequest {
  CodexPermissionMode mode = CodexPermissionMode::Inherit;
};
constexpr auto kSetPolicyRequest = std::tuple{control::fields::req("codexPermissionMode", &SetPolicyRequest::mode)};

}  // namespace

void write_codex_permission_field(json::Writer& w, CodexPermissionMode mode) {
  w.key("codexPermissionMode");
  w.string(wire_name(mode));
}

HttpResponse codex_permission_response(CodexPermissionMode mode) {
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  write_codex_permission_field(w, mode);
  w.end_object();
  return json_response(std::move(body));
}

json::ReadResult<CodexPermissionMode> read_set_policy_request(json::Reader& r) {
  auto body = control::fields::read_record_of<SetPolicyRequest>(
      r, kSetPolicyRequest, {.unknown = json::UnknownKeys::Refuse, .name = "SetPolicyRequest"});
  if (!body) return std::move(body).failure();
  // Only the mode leaves this reader, so the handler never handles the request record itself.
  return body->mode;
}

Task<HttpResponse> get_codex_permission_handler(const AppState& state) {
  CodexPermissionMode mode = co_await state.launcher->current_codex_permission_mode();
  co_return codex_permission_response(mode);
}

Task<HttpResponse> set_codex_permission_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<CodexPermissionMode>(request, read_set_policy_request);
  // A refused body returns here, before the launcher is called, so the policy stays as it was.
  if (!body) co_return std::move(body).error();
  co_await state.launcher->set_codex_permission_mode(*body);
  // Echoes the mode from the request instead of asking the launcher again, so another POST
  // arriving meanwhile does not alter this answer.
  co_return codex_permission_response(*body);
}

Router computer_policy_router(const AppState& state) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", std::string(kPath), state_route(shared, get_codex_permission_handler));
  router.route("POST", std::string(kPath), state_route(shared, set_codex_permission_handler));
  return router;
}

}  // namespace dz::api
