// state_route: a route whose handler borrows the door's shared state.
//
// The route holds one SharedAppState; each request's coroutine frame holds
// it too while the handler runs, and lends the handler `const AppState&`.
// A request therefore costs one count on the state, not a copy of its
// handles, and the state outlives the request whatever happens to the
// router meanwhile.
#pragma once

#include "api/http_types.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz::api {

using StateRequestHandler = Task<HttpResponse> (*)(const AppState&, HttpRequest);
using StateReadHandler = Task<HttpResponse> (*)(const AppState&);

/// The handler gets the request (and its body, on a route that takes one).
HttpHandler state_route(SharedAppState state, StateRequestHandler handler);
/// The handler needs nothing of the request.
HttpHandler state_route(SharedAppState state, StateReadHandler handler);

}  // namespace dz::api
