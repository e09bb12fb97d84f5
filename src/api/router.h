// Router: exact-path routes with one or more methods each, HEAD answered by
// the GET handler (head only), 404 with an empty body for an unknown path
// and 405 with an `Allow` header for a known path and another method.
//
// Routing happens on the request head: a POST, PUT or PATCH route takes the
// request body (read by the server within its limit, then moved into the
// handler's request); a route of any other method gets no body, and one
// sent with its request is not read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "platform/blake3.h"

namespace dz::api {

class Router {
 public:
  /// Registers `handler` for `method` on `path`. A path may carry several
  /// methods; registering the same method twice replaces the handler.
  Router& route(std::string method, std::string path, HttpHandler handler);
  /// Moves every route of `other` into this router.
  Router& merge(Router other);

  /// The route for a request head: its handler and whether it takes the
  /// body, or the 404/405 answer.
  HttpAdmission admit(const HttpRequest& head) const;

 private:
  // path -> (method -> handler), methods in registration order.
  std::map<std::string, std::vector<std::pair<std::string, HttpHandler>>> routes_;
};

/// The full service in front of the router: the browser-origin guard, then
/// the local-token guard (when a digest is set), both on the request head,
/// then the routing. A stream past the server's stream budget is answered
/// 503 with the error envelope, code "local_streams_full".
HttpService make_api_service(Router router, std::optional<Blake3Digest> token_digest);

/// True for a Host header naming a loopback literal: an IPv4 address in
/// 127.0.0.0/8, "[::1]", or "localhost" in any case, each with an optional
/// port.
bool is_loopback_host(std::string_view host);

}  // namespace dz::api
