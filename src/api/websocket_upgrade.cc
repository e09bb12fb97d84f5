#include "api/websocket_upgrade.h"

#include <string_view>

namespace dz::api {

namespace {

// True when the comma-separated header value holds `token` (ASCII case
// folded, blanks around each item ignored).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (header_name_equals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<HttpResponse> refuse_websocket_upgrade(const HttpRequest& request) {
  // The checks and texts of every WebSocket route, in the order a client is
  // told about them: the upgrade headers first, then whether this
  // connection can be switched at all.
  if (request.method != "GET") {
    HttpResponse r = HttpResponse::text(405, "Request method must be `GET`");
    r.headers.emplace_back("allow", "GET");
    return r;
  }
  auto connection = request.header("connection");
  if (!connection || !has_token(*connection, "upgrade")) {
    return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.header("upgrade");
  if (!upgrade || !has_token(*upgrade, "websocket")) {
    return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.header("sec-websocket-version");
  if (!version || *version != "13") {
    return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  auto key = request.header("sec-websocket-key");
  if (!key || key->empty()) return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
  // A key is 16 bytes in base64: 24 characters. Beast's handshake refuses
  // longer ones on its own; refusing them here keeps every refusal in one
  // place and form.
  if (key->size() > 24) return HttpResponse::text(400, "`Sec-WebSocket-Key` header is invalid");
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (request.version < 11) {
    return HttpResponse::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

boost::beast::http::request<boost::beast::http::empty_body> websocket_handshake_request(const HttpRequest& request) {
  namespace http = boost::beast::http;
  http::request<http::empty_body> out{http::verb::get, request.target, request.version};
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  return out;
}

}  // namespace dz::api
