/*
 * Maps nine method and path pairs to their handlers and returns the finished router. The three
 * screen reads pass through one template adapter that parses the request into a ScreenQuery first,
 * while the other six handlers are registered as they are.
 */
#include "api/terminal_api.h"

#include <memory>
#include <utility>

#include "api/state_route.h"
#include "api/terminal_input.h"
#include "api/terminal_session_control.h"
#include "api/terminal_view.h"

namespace dz::api {

namespace {
using ScreenHandler = Task<HttpResponse> (*)(const AppState&, ScreenQuery);

// Reads the screen query, then runs a read handler with it.
template <ScreenHandler handler>
Task<HttpResponse> serve_screen_route(const AppState& state, HttpRequest request) {
  auto query = extract_screen_query(request);
  // A query that cannot be read is answered with the extractor's own error, and the handler does
  // not run.
  if (!query) co_return std::move(query).error();
  co_return co_await handler(state, std::move(*query));
}
}  // namespace

Router terminal_api_router(const AppState& state) {
  // One shared handle is made from the borrowed state and given to all nine routes.
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", "/api/status", state_route(shared, serve_screen_route<status_handler>));
  router.route("GET", "/api/task-status", state_route(shared, serve_screen_route<task_status_handler>));
  router.route("GET", "/api/screen", state_route(shared, serve_screen_route<screen_handler>));
  router.route("GET", "/api/sessions", state_route(shared, list_sessions_handler));
  router.route("POST", "/api/input", state_route(shared, send_input_handler));
  router.route("POST", "/api/key", state_route(shared, send_key_handler));
  router.route("POST", "/api/resize", state_route(shared, resize_handler));
  router.route("POST", "/api/detach", state_route(shared, detach_session_handler));
  router.route("POST", "/api/kill", state_route(shared, kill_session_handler));
  return router;
}

}  // namespace dz::api
