// The WebSocket upgrade of a request the HTTP server has already read:
// whether it is one this server accepts, and the handshake request in the
// form Beast's websocket::stream::async_accept takes. Internal to the api
// component: it exposes Beast types.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>

#include "api/http_types.h"

namespace dz::api {

/// Nullopt for a valid upgrade (GET, HTTP/1.1 or later, "Connection:
/// upgrade", "Upgrade: websocket", version 13, a key); otherwise the plain
/// text refusal to answer instead (405 for another method, 426 below
/// HTTP/1.1, 400 for a missing or wrong header).
std::optional<HttpResponse> refuse_websocket_upgrade(const HttpRequest& request);

boost::beast::http::request<boost::beast::http::empty_body> websocket_handshake_request(const HttpRequest& request);

}  // namespace dz::api
