// Plain request and response values exchanged between the HTTP server and
// the router. No Beast types: handlers are ordinary coroutines over these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/task.h"

namespace dz::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // upper case as sent, e.g. "GET"
  std::string target;  // origin-form target: path and query
  unsigned version = 11;
  HeaderList headers;
  std::string body;

  /// First header with this name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  /// Number of headers with this name.
  std::size_t header_count(std::string_view name) const;
  std::string_view path() const;
  std::string_view query() const;  // without '?', empty when none
};

class UpgradedStream;

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  /// When set, the server writes nothing itself: the connection (socket and
  /// the request) is handed to this function, which owns it from then on
  /// (WebSocket upgrades, event streams). The connection then no longer
  /// takes part in graceful draining unless `drain_with_server` is set.
  std::function<Task<void>(std::unique_ptr<UpgradedStream>, HttpRequest)> takeover;
  /// The taken-over connection stays counted and, having no request in
  /// flight, is closed at the start of a shutdown like an idle one (an event
  /// stream then ends at once instead of holding up the shutdown).
  bool drain_with_server = false;
  /// The taken-over connection stops counting against the server's
  /// connection limit once handed over; the takeover bounds such connections
  /// itself (phone sessions, which have a cap of their own).
  bool leaves_connection_limit = false;
  /// The taken-over connection is a long-lived stream (the event WebSocket,
  /// a live terminal view): it holds one of the server's stream places
  /// (HttpServerOptions::max_streams) until it ends. With none free, the
  /// server answers the service's `streams_full` instead and closes.
  bool stream = false;

  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse empty(unsigned status);
};

using HttpHandler = std::function<Task<HttpResponse>(HttpRequest)>;

/// What a service makes of a request from its head alone (method, target
/// and headers; no byte of the body read yet).
struct HttpAdmission {
  /// Set: the answer, sent at once; the body, if any, is never read.
  std::optional<HttpResponse> answer;
  /// Otherwise the handler that serves the request; it stays valid as long
  /// as the service does.
  const HttpHandler* handler = nullptr;
  /// Whether the body is read (within the server's body limit) and handed
  /// to the handler in the request; when false the handler gets no body.
  bool takes_body = false;
};

/// The service behind the HTTP server: `admit` runs on each request head
/// (guards, routing), so a refused request costs no body bytes.
struct HttpService {
  std::function<HttpAdmission(const HttpRequest& head)> admit;
  /// The answer to a stream past the server's stream budget.
  HttpResponse streams_full = HttpResponse::text(503, "Service Unavailable: too many streams");
};

}  // namespace dz::api
