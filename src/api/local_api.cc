/*
 * Builds one router by starting from the desktop routes and merging the other modules' routers
 * into it in a fixed sequence.
 */
#include "api/local_api.h"

#include "api/computer_policy.h"
#include "api/desktop_api.h"
#include "api/device_api.h"
#include "api/event_api.h"
#include "api/live_terminal.h"
#include "api/task_api.h"
#include "api/terminal_api.h"

namespace dz::api {

Router local_api_router(const AppState& state, const E2eeSessionOptions& phone_sessions) {
  Router router = desktop_api_router(state);
  router.merge(device_api_router(state));
  router.merge(event_api_router(state));
  router.merge(task_api_router(state));
  router.merge(computer_policy_router(state));
  router.merge(terminal_api_router(state));
  router.merge(live_terminal_router(state));
  // The only module that takes `phone_sessions`; a caller that omits the argument passes
  // value-initialized options here.
  router.merge(e2ee_api_router(state, phone_sessions));
  return router;
}

}  // namespace dz::api
