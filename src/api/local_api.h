// The local API as serve answers it: every module's routes merged into one
// router in the order serve has always tried them. serve puts the guards
// in front (make_api_service); the API service fuzz target routes through
// the same router, so what it reaches is what the daemon serves.
#pragma once

#include "api/e2ee_api.h"
#include "api/router.h"
#include "services/app_state.h"

namespace dz::api {

/// Every route of the local API over `state`; phone sessions upgraded at
/// "/v1/e2ee/session" are held to `phone_sessions`.
Router local_api_router(const AppState& state, const E2eeSessionOptions& phone_sessions = {});

}  // namespace dz::api
