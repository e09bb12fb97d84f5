/*
 * Decides from a request's head alone whether it gets a handler or a finished answer.
 * make_api_service freezes a filled Router and wraps its lookup in guards: the Origin and Host
 * check runs first, then the token check, and only a request that passes both reaches
 * Router::admit. Routes must therefore be registered and merged before the service is made.
 */
#include "api/router.h"

#include <algorithm>
#include <cstdint>

#include "api/api_error.h"
#include "platform/log.h"

namespace dz::api {

Router& Router::route(std::string method, std::string path, HttpHandler handler) {
  auto& methods = routes_[std::move(path)];
  for (auto& [m, h] : methods) {
    if (m == method) {
      h = std::move(handler);
      return *this;
    }
  }
  methods.emplace_back(std::move(method), std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& [path, methods] : other.routes_) {
    // Going through route() means that where both routers have the same path and method, the
    // handler from `other` wins.
    for (auto& [m, h] : methods) route(m, path, std::move(h));
  }
  return *this;
}

HttpAdmission Router::admit(const HttpRequest& head) const {
  std::string_view path = head.path();
  // The lookup is exact, so "/a" and "/a/" are different routes; only an empty path is mapped, to
  // "/".
  auto it = routes_.find(path.empty() ? std::string("/") : std::string(path));
  if (it == routes_.end()) return {HttpResponse::empty(404)};
  const auto& methods = it->second;
  std::string_view wanted = head.method == "HEAD" ? std::string_view("GET") : std::string_view(head.method);
  for (const auto& [m, h] : methods) {
    if (m == wanted) {
      // The answer points at the handler inside routes_, so the router must outlive its use and
      // must not be changed meanwhile.
      return {std::nullopt, &h, m == "POST" || m == "PUT" || m == "PATCH"};
    }
  }
  HttpResponse r = HttpResponse::empty(405);
  std::string allow;
  bool has_get = false;
  for (const auto& [m, h] : methods) {
    if (!allow.empty()) allow += ",";
    allow += m;
    has_get = has_get || m == "GET";
  }
  // HEAD is served through GET and not registered for it, so it is added here: GET and POST give
  // "GET,POST,HEAD".
  if (has_get) allow += ",HEAD";
  r.headers.emplace_back("allow", allow);
  return {std::move(r)};
}

namespace {

bool is_ipv4_loopback(std::string_view h) {
  // Dotted decimal, four octets, the first 127.
  int octets = 0;
  std::size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    std::size_t j = i;
    while (j < h.size() && h[j] >= '0' && h[j] <= '9') ++j;
    // An empty octet is refused, which also covers an empty host and a trailing dot, since the
    // loop still runs once at i == h.size(). The three-digit limit keeps std::stoi within range.
    if (j == i || j - i > 3) return false;
    int v = std::stoi(std::string(h.substr(i, j - i)));
    if (v > 255) return false;
    if (octets == 0) first = v;
    ++octets;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  // Short forms such as "127.1" end with two octets and are refused.
  return octets == 4 && first == 127;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

ApiError origin_rejected() {
  return api_error(ErrorCategory::Forbidden, "browser_origin_rejected", "本机服务不接受浏览器跨源请求。");
}
ApiError token_rejected() {
  return api_error(ErrorCategory::Unauthenticated, "local_api_unauthorized", "本机服务访问凭据无效。");
}

// A stream past the server's stream budget (the event WebSocket, a live
// terminal view): the client holds too many already, and a retry once one
// of them closed may work.
ApiError streams_full() {
  return api_error(ErrorCategory::Unavailable, "local_streams_full",
                   "本机事件流和实时终端连接已达上限，请关闭不用的连接后再试。");
}

// Accepts tab and printable ASCII only; an empty value passes and is left to the digest
// comparison.
bool token_header_bytes_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return false;
      for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
    // Only this spelling of the IPv6 loopback matches; a longer form such as "[0:0:0:0:0:0:0:1]"
    // is refused.
    return name.substr(1, close - 1) == "::1";
  }
  // An unbracketed "::1" is split at its last colon into name ":" and port "1", and so is refused.
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, colon);
  }
  if (equals_ascii_nocase(name, "localhost")) return true;
  return is_ipv4_loopback(name);
}

HttpService make_api_service(Router router, std::optional<Blake3Digest> token_digest) {
  // The closure shares ownership of one const router, so copies of it use the same table and the
  // handler pointers it returns stay valid while one of them lives.
  auto shared = std::make_shared<const Router>(std::move(router));
  auto admit = [shared, token_digest](const HttpRequest& request) -> HttpAdmission {
    // Browser-origin guard. Any Origin header means a browser page is
    // calling; and since browsers send no Origin on same-origin GET and
    // HEAD, the Host must also name this machine, or a page whose host name
    // was re-pointed at 127.0.0.1 (DNS rebinding) could read the API.
    auto host = request.header("host");
    if (request.header("origin") || !host || request.header_count("host") != 1 || !is_loopback_host(*host)) {
      return {api_error_response(origin_rejected())};
    }
    // Local-token guard.
    if (token_digest) {
      std::string_view path = request.path();
      if (path.empty()) path = "/";
      // These two paths skip only the token; the Origin and Host check above has already applied
      // to them.
      bool exempt = path == "/v1/e2ee/session" || path == "/api/health-probe";
      if (!exempt) {
        auto value = request.header("x-tavrin-local-token");
        if (!value || !token_header_bytes_ok(*value)) return {api_error_response(token_rejected())};
        Blake3Digest got = blake3_hash(*value);
        std::uint8_t diff = 0;
        // Differences are gathered over the full digest without an early exit, so the time taken
        // does not show where the first mismatch lies; diff stays 0 only when all bytes agree.
        for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<std::uint8_t>(got[i] ^ (*token_digest)[i]);
        if (diff != 0) return {api_error_response(token_rejected())};
      }
    }
    return shared->admit(request);
  };
  return HttpService{std::move(admit), api_error_response(streams_full())};
}

}  // namespace dz::api
