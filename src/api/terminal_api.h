// The terminal routes of the local API, read and steer the terminals of
// managed tasks: GET "/api/status", "/api/task-status", "/api/screen",
// "/api/sessions"; POST "/api/input", "/api/key", "/api/resize",
// "/api/detach", "/api/kill". Each request names a tmux session (or none,
// for the default task) and acts only on the managed task that owns it.
#pragma once

#include "api/router.h"
#include "services/app_state.h"

namespace dz::api {

Router terminal_api_router(const AppState& state);

}  // namespace dz::api
