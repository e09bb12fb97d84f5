// HttpServer: the loopback HTTP/1.1 listener.
//
// One coroutine per connection owns its socket, buffer and parser; requests
// on a connection are answered in order (keep-alive). Each request's head is
// read alone and handed to the service, whose guards and routing decide
// before any body byte is read: a refused request is answered at once, and
// a body is read only for a route that takes one. Shutdown is bounded:
// begin_shutdown() stops accepting and closes idle connections, busy ones
// close after their response; close_all() cuts whatever is left. Connections
// handed to a takeover handler (WebSocket) leave the draining set unless the
// response asked to drain with the server (event streams, which shutdown
// then closes at once, as it closes idle connections). Long-lived streams
// have a budget of their own inside the connection limit, and at the limit
// idle connections and then the unfinished connection furthest behind
// (DoorProgress) give way to newcomers, so neither streams nor slow heads or
// bodies can keep a short request out.
//
// Thread rule: the accept loop and the waits for room and for the drain run
// on one strand of the server's own; each connection (and the handler it
// calls, and a takeover it hands over to) runs on a strand of its own. The
// connection table is behind a mutex held for no await, so begin_shutdown,
// close_all, open_connections and local_port may be called from any thread,
// and wait_drained from a coroutine on any executor. run() is called once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/door_progress.h"
#include "api/http_types.h"
#include "platform/warning_summary.h"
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
  /// The door's places: connections being served at once. The desktop
  /// client needs a handful (requests, event streams, live views, local
  /// sessions), so 128 leaves it ample room while keeping the door's worst
  /// case small: 128 heads of at most 64 KiB (buffered once, parsed once)
  /// are about 16 MiB. serve keeps the 128 whatever its descriptor limit,
  /// counting two descriptors for each (its connection and its request's
  /// work; daemon/connection_caps.h). Phone sessions leave this count once
  /// upgraded: they have a cap of their own (E2eeSessionOptions). A
  /// connection takes a place with its first byte; at the limit those
  /// whose first byte came queue for a place, and the server makes room: it
  /// closes connections that sit idle between requests or linger after a
  /// refusal and, when none of those are left, the unfinished one furthest
  /// behind by the rule of `unfinished`.
  std::size_t max_connections = 128;
  /// Places upgrades never take: a whole WebSocket head (a phone's
  /// session, a desktop's stream) holds a place only until it is handed
  /// over, but a burst of them (2,048 phones connecting at once) keeps
  /// every place turning over among themselves, and a plain request
  /// queued behind them in the order of the accepts waited for hundreds of
  /// their hand-overs: a health probe beside 2,048 phones connecting at
  /// once waited 13-117 ms for its place behind 270-900 queued upgrades.
  /// With these kept, it is placed at once. 16 is more than the desktop's
  /// client asks at once (a few requests, a stream per window); the other
  /// 112 leave upgrades as many places as they ever use, since each gives
  /// its place back as it is handed over. A door of fewer than 32 places
  /// keeps half of them.
  std::size_t places_kept_for_requests = 16;
  /// Long-lived streams (event WebSockets, live terminal views) held at
  /// once, inside max_connections. The desktop client keeps one event
  /// stream per window and a live view per terminal it shows (at most eight
  /// per task), so 32 leaves it ample room, while a client that opens
  /// streams and never closes them holds at most a quarter of the
  /// connections: the other 96 stay for short requests. A stream past the
  /// budget is refused at once (the service's `streams_full`), never kept
  /// waiting.
  std::size_t max_streams = 32;
  /// The one rule for connections whose request is not complete yet
  /// (silent, queued for a place, reading a head or a body): one measure
  /// of their progress from their accept, one budget for all of them, a
  /// bound for the queue, and the one furthest behind giving way (see
  /// door_progress.h for the numbers and their reasons; serve sizes the
  /// budget and the queue's bound from its descriptor limit). The same rule
  /// picks the connections closed when an accept finds no descriptor left:
  /// as many as wait in the kernel's queue, at most max_connections at once.
  DoorProgressOptions unfinished;
  /// A takeover that runs on by itself once handed over (a phone's session)
  /// starts at most this many a turn of its connection's loop, behind what
  /// the loop was given meanwhile: a burst of upgrades then does not keep
  /// the door's own work (accepts, first bytes, heads) waiting behind every
  /// new session's first steps. Sessions of such a burst wait for their
  /// handshake's turn anyway.
  std::size_t takeover_starts_per_turn = 2;
  /// New connections are spread over the runtime's loops while they come
  /// at a desktop's pace: up to `spread_burst` at once (the whole door, so
  /// a client that opens every connection it may keep has them all
  /// spread; serve adds the phone sessions' slots), then
  /// `spread_per_second`. Past that pace a newcomer stays on the door's
  /// own loop, where the accept loop runs, and keeps it to its end. A
  /// process that opens connections as fast as it can (requests,
  /// upgrades, message 1s it drops) then holds that one loop, not every
  /// processor the daemon runs on: spread over two loops, such floods kept
  /// the daemon at 1.3-1.8 processors (each connection's accept, head,
  /// answer and close, and the wake-ups of its loop's thread), on the
  /// door's loop at one. 64 a second, a new connection every 16 ms kept
  /// up, is far above the pace at which a desktop's clients and phones
  /// open the connections they keep (a load test that opens 64 every
  /// 3 s is still spread whole), and adds well under 1 % of a processor
  /// to what a flood costs.
  std::size_t spread_burst = 128;
  double spread_per_second = 64;
  /// The share of a processor the door's loop may spend while it takes in
  /// new connections: past it the accept loop takes nothing new until the
  /// share has caught up (the kernel keeps the newcomers queued), while
  /// what it took in is served. A process that opens connections as fast as
  /// the door takes them (requests, upgrades, message 1s it drops) is then
  /// paced to 0.7 of the one loop it holds, and the rest of the
  /// daemon (the phones' sessions, the stores, the handshakes' computations
  /// off the loops) fits within one processor beside it: with the loop's
  /// whole thread, such floods kept the daemon at 1.0-1.2 processors. A
  /// newcomer waits at most 10 ms more for it. 1 or more (or 0 or less): no share.
  double intake_share = 0.7;
  /// A request head must be complete this long after the connection opened
  /// (or, on a kept-alive connection, after its first byte). Local clients
  /// send a head in one write; 10 s still tolerates a machine stalled under
  /// load, and bounds how long a connection that never completes its head
  /// holds a slot.
  std::chrono::seconds head_timeout{10};
  /// A body that a route reads must be complete this long after its head:
  /// 2 MiB over loopback takes milliseconds, 30 s tolerates a stalled
  /// machine.
  std::chrono::seconds body_timeout{30};
  /// Connections closed for room and refused streams are logged as counted summaries,
  /// at most one line per this window after the first (tests shorten it).
  std::chrono::milliseconds warning_window = kWarningSummaryWindow;
  /// Awaited by the accept loop after each accept, before the connection
  /// is placed on its loop. None in the daemon: tests hold a connection
  /// there to stop the server while it is being placed.
  std::function<Task<void>()> before_placing;
  /// Called on a kept-alive connection's strand once its answer is out and
  /// before it waits for its next request. None in the daemon: tests stop
  /// the server there.
  std::function<void()> between_requests;
};

/// An operating-system error, printed with its text.
struct OsError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const;
};

class HttpServer {
 public:
  /// Opens and binds a listening socket on `address`; `service` admits each
  /// request from its head.
  static Result<std::shared_ptr<HttpServer>, OsError> bind(Executor executor, const SocketAddress& address,
                                                          HttpService service, HttpServerOptions options = {});
  /// The same with one handler for every request, which takes every body.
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
