#include "api/terminal_api.h"

#include <memory>
#include <utility>

#include "api/terminal_input.h"
#include "api/terminal_session_control.h"
#include "api/terminal_view.h"

namespace dz::api {

namespace {
using ScreenHandler = Task<HttpResponse> (*)(AppState, ScreenQuery);

// Reads the screen query, then runs a read handler with it.
Task<HttpResponse> serve_screen_route(AppState state, ScreenHandler handler, HttpRequest request) {
  auto query = extract_screen_query(request);
  if (!query) co_return std::move(query).error();
  co_return co_await handler(std::move(state), std::move(*query));
}

HttpHandler screen_route(const AppState& state, ScreenHandler handler) {
  return [state, handler](HttpRequest request) {
    return serve_screen_route(clone_app_state(state), handler, std::move(request));
  };
}
}  // namespace

Router terminal_api_router(AppState state) {
  Router router;
  router.route("GET", "/api/status", screen_route(state, status_handler));
  router.route("GET", "/api/task-status", screen_route(state, task_status_handler));
  router.route("GET", "/api/screen", screen_route(state, screen_handler));
  router.route("GET", "/api/sessions", [state](HttpRequest) { return list_sessions_handler(clone_app_state(state)); });
  router.route("POST", "/api/input", [state](HttpRequest request) {
    return send_input_handler(clone_app_state(state), std::move(request));
  });
  router.route("POST", "/api/key", [state](HttpRequest request) {
    return send_key_handler(clone_app_state(state), std::move(request));
  });
  router.route("POST", "/api/resize", [state](HttpRequest request) {
    return resize_handler(clone_app_state(state), std::move(request));
  });
  router.route("POST", "/api/detach", [state](HttpRequest request) {
    return detach_session_handler(clone_app_state(state), std::move(request));
  });
  router.route("POST", "/api/kill", [state](HttpRequest request) {
    return kill_session_handler(clone_app_state(state), std::move(request));
  });
  return router;
}

}  // namespace dz::api
