/*
 * Adapts plain functions that borrow the state to HttpHandler, passing each call through a small
 * coroutine.
 */
#include "api/state_route.h"

#include <utility>

namespace dz::api {

namespace {

// Parameters are taken by value so that they live in the coroutine frame; a reference could dangle
// once the handler suspends.
Task<HttpResponse> lend_state(SharedAppState state, StateRequestHandler handler, HttpRequest request) {
  co_return co_await handler(*state, std::move(request));
}

Task<HttpResponse> lend_state_to_read(SharedAppState state, StateReadHandler handler) {
  co_return co_await handler(*state);
}

}  // namespace

HttpHandler state_route(SharedAppState state, StateRequestHandler handler) {
  return [state = std::move(state), handler](HttpRequest request) {
    // Copied, not moved: the closure serves further requests.
    return lend_state(state, handler, std::move(request));
  };
}

HttpHandler state_route(SharedAppState state, StateReadHandler handler) {
  return [state = std::move(state), handler](HttpRequest) { return lend_state_to_read(state, handler); };
}

}  // namespace dz::api
