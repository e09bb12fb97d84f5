// The computer's Codex permission policy over the local API:
// GET and POST "/v1/computer-policy/codex-permission". The policy lives in
// the task launcher, in memory only; the desktop owns it, so only this
// route changes it, and only launches prepared after a change see it.
#pragma once

#include "api/http_types.h"
#include "api/router.h"
#include "control/enums.h"
#include "control/json.h"
#include "services/app_state.h"

namespace dz::api {

/// The one writer of a "codexPermissionMode" key. Callers decide whether the
/// key appears (a task's spec leaves it out for "inherit").
void write_codex_permission_field(json::Writer& w, CodexPermissionMode mode);

/// {"ok":true,"codexPermissionMode":<mode>}, status 200.
HttpResponse codex_permission_response(CodexPermissionMode mode);

/// SetPolicyRequest: {"codexPermissionMode": "inherit" | "full-access"},
/// every other key refused; also its one-element array form.
json::ReadResult<CodexPermissionMode> read_set_policy_request(json::Reader& r);

Task<HttpResponse> get_codex_permission_handler(const AppState& state);
Task<HttpResponse> set_codex_permission_handler(const AppState& state, HttpRequest request);

/// GET and POST on the one policy path.
Router computer_policy_router(const AppState& state);

}  // namespace dz::api
