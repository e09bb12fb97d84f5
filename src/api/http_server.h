// HttpServer: the loopback HTTP/1.1 listener.
//
// One coroutine per connection owns its socket, buffer and parser; requests
// on a connection are answered in order (keep-alive). Shutdown is bounded:
// begin_shutdown() stops accepting and closes idle connections, busy ones
// close after their response; close_all() cuts whatever is left. Connections
// handed to a takeover handler (WebSocket) leave the draining set unless the
// response asked to drain with the server (event streams, which shutdown
// then closes at once, as it closes idle connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http_types.h"
#include "platform/result.h"
#include "platform/socket_address.h"
#include "platform/task.h"

namespace dz::api {

struct HttpServerOptions {
  /// Largest request body read; larger bodies get 413 (the JSON routes'
  /// limit, 2 MiB).
  std::size_t body_limit = 2'097'152;
  /// Largest header block; browsers and our client stay far below.
  std::size_t header_limit = 64 * 1024;
  /// A keep-alive connection idle this long is closed.
  std::chrono::seconds idle_timeout{60};
};

/// An operating-system error, printed with its text.
struct OsError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const;
};

class HttpServer {
 public:
  /// Opens and binds a listening socket on `address`.
  static Result<std::shared_ptr<HttpServer>, OsError> bind(Executor executor, const SocketAddress& address,
                                                          HttpHandler handler, HttpServerOptions options = {});
  virtual ~HttpServer() = default;

  /// Accept loop. Completes once begin_shutdown() closed the acceptor.
  virtual Task<void> run() = 0;
  /// Stops accepting and asks every open connection to finish.
  virtual void begin_shutdown() = 0;
  /// True when every draining connection closed within `timeout`.
  virtual Task<bool> wait_drained(std::chrono::milliseconds timeout) = 0;
  /// Closes every remaining connection at once.
  virtual void close_all() = 0;
  /// The port the system assigned (useful with port 0).
  virtual std::uint16_t local_port() const = 0;
  /// Connections currently counted for draining.
  virtual std::size_t open_connections() const = 0;
};

}  // namespace dz::api
