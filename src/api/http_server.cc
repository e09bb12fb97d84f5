#include "api/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/parser_feed.h"
#include "api/upgraded_stream.h"
#include "platform/any_error.h"
#include "platform/log.h"
#include "platform/loop_strand.h"
#include "platform/runtime.h"
#include "platform/spawn_end.h"
#include "platform/spawn_lane.h"
#include "platform/token_bucket.h"

namespace dz::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace boost::asio::experimental::awaitable_operators;

std::string OsError::debug() const { return "Os(" + debug_quote(message) + ")"; }

namespace {

// A refused or unreadable request is answered with "Connection: close";
// closing a socket with unread bytes would reset the connection and could
// destroy the answer before the client reads it. So the server first ends
// its side and then drains what the client still sends, for at most 500 ms
// (long enough for bytes already in flight on loopback) and at most one
// body's worth of bytes, then closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A body that is not read but small is passed over after the answer so the
// connection stays usable for the client's next request (what a client that
// sent a short body to a refused request expects); it costs no memory, as it
// is dropped as it arrives, and no more time than its bytes. Larger or
// chunked bodies close the connection instead.
constexpr std::uint64_t kPassOverLimit = 64 * 1024;

enum class ConnState {
  Head,       // reading a request head
  Idle,       // kept alive, waiting for the next request's first byte
  Busy,       // handling a request: from its complete head to its answer
  Body,       // reading (or passing over) a request body, which may stall
  Lingering,  // answered and closing, draining what the client still sends
  Streaming,  // taken over by a stream that drains with the server: closed
              // when shutdown begins, never to make room at the limit
};

// What the server keeps of a connection. The socket belongs to the
// connection's coroutine; the entry only holds a weak reference, so a close
// posted to the strand after the coroutine ended finds nothing to close.
struct ConnEntry {
  asio::any_io_executor strand;
  std::weak_ptr<beast::tcp_stream> stream;
  ConnState state = ConnState::Head;
  // When the connection last started waiting for a request head: its
  // accept, or a kept-alive connection's first byte of the next request.
  std::chrono::steady_clock::time_point head_since = std::chrono::steady_clock::now();
  // While in Body: when its last byte came (or the body began).
  std::chrono::steady_clock::time_point body_progress{};
  // Chosen to make room at the limit and not yet closed.
  bool reclaiming = false;
};

bool idle_or_lingering(ConnState s) { return s == ConnState::Idle || s == ConnState::Lingering; }

bool quiet_end(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::bad_descriptor;
}

HttpRequest request_head(const http::request_header<>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

http::response<http::string_body> to_beast(HttpResponse&& r, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers) res.insert(k, v);
  std::size_t size = r.body.size();
  if (!head) res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.content_length(size);
  return res;
}

// Parses what is buffered and reads on until `done(parser)`: the error of
// the parse or the read otherwise. Like http::async_read, except that the
// parser is fed again only as ParserFeed allows (see there), and that bytes
// the parser leaves unparsed while asking for more (a chunk-size line or a
// trailer it has not seen the end of) are bounded by `max_unparsed`.
// `on_read` is called after each read that brought bytes.
template <class Parser, class Done, class OnRead>
Task<boost::system::error_code> feed_parser(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                            Done done, std::size_t read_size, std::size_t max_unparsed,
                                            OnRead on_read) {
  ParserFeed feed;
  for (;;) {
    while (!feed.ready(buffer.size())) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(read_size), use_tuple);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        boost::system::error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec && done(parser)) co_return boost::system::error_code{};
        co_return eof_ec ? eof_ec : boost::system::error_code(http::error::partial_message);
      }
      if (ec) co_return ec;
      buffer.commit(n);
      on_read();
    }
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (done(parser)) co_return boost::system::error_code{};
    if (ec && ec != http::error::need_more) co_return ec;
    if (ec && buffer.size() >= max_unparsed) co_return http::error::header_limit;
    feed.parsed(ec == http::error::need_more, buffer.size());
  }
}

class ServerImpl : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Executor ex, tcp::acceptor acceptor, HttpService service, HttpServerOptions options)
      : ex_(std::move(ex)),
        loop_strand_(asio::make_strand(ex_)),
        room_(loop_strand_),
        silence_(loop_strand_),
        acceptor_(std::move(acceptor)),
        protocol_(acceptor_.local_endpoint().protocol()),
        service_(std::move(service)),
        options_(options),
        spread_(options.spread_per_second, static_cast<double>(options.spread_burst),
                std::chrono::steady_clock::now()),
        reclaimed_heads_(ex_, log::kDaemon, "unfinished request heads closed to make room at the connection limit",
                         "connections", options.warning_window),
        reclaimed_bodies_(ex_, log::kDaemon, "stalled request bodies closed to make room at the connection limit",
                          "connections", options.warning_window),
        reclaimed_silent_(ex_, log::kDaemon, "connections that sent nothing closed to make room for newer ones",
                          "connections", options.warning_window),
        refused_streams_(ex_, log::kDaemon, "streams refused: every stream place is taken", "streams",
                         options.warning_window) {}

  // Not a coroutine itself: the frame of accept_loop holds the server, so
  // the loop stays valid even when the caller drops its handle.
  Task<void> run() override { return run_on_loop_strand(shared_from_this()); }

  // The accept loop runs on a strand of its own, beside the loops that keep
  // the door's places and its silent connections.
  static Task<void> run_on_loop_strand(std::shared_ptr<ServerImpl> self) {
    auto strand = self->loop_strand_;
    asio::co_spawn(strand, room_loop(self), asio::detached);
    asio::co_spawn(strand, silence_loop(self), asio::detached);
    co_await asio::co_spawn(strand, accept_loop(std::move(self)), asio::use_awaitable);
  }

  // Takes every connection the kernel holds, a turn's worth (as many as
  // the door has places) at a time. A new connection holds no place until
  // it sends its first byte: until then it waits among the silent ones
  // (its own cap, the oldest giving way), so a burst of connections that
  // have sent nothing yet never keeps a client that has from the places.
  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    asio::steady_timer pause(self->loop_strand_);
    for (;;) {
      auto [wec] = co_await self->acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (self->stopping_.load()) co_return;
      if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) co_return;
      bool failed = static_cast<bool>(wec);
      for (std::size_t n = 0; !failed && n < self->options_.max_connections; ++n) {
        // Accepted before its loop is chosen, so that a look that finds
        // nothing takes no turn of the loops.
        const int fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          const int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EBADF || err == EINVAL) co_return;  // the listener was closed
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            failed = true;
            break;
          }
          // Interrupted, or a connection reset before it was taken (the
          // kernel passes its error on): the next one. A client that resets
          // its connections must not pause the door.
          continue;
        }
        // The connection lives on one loop from its accept to its end: its
        // reads, writes, timers and the takeover behind it never wait for
        // another thread to be woken. The strand keeps it serial on a loop
        // that several threads run.
        tcp::socket socket(make_loop_strand(self->place_newcomer()));
        boost::system::error_code ec;
        socket.assign(self->protocol_, fd, ec);
        if (ec) {
          ::close(fd);
          failed = true;
          break;
        }
        if (self->options_.before_placing) co_await self->options_.before_placing();
        if (self->stopping_.load()) co_return;
        self->add_silent(std::move(socket));
      }
      if (failed) {
        // A failed accept (out of descriptors or memory) must not end the
        // listener: pause briefly and continue.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
    }
  }

  // Keeps room for the connections that wait for a place: at the limit it
  // closes what holds a place for nothing, or a head or body that has
  // stalled (make_room), and sleeps until a place is given back, a
  // connection becomes one that can be closed for room, a head or body it
  // saw will have stalled, or a connection comes to wait for a place.
  static Task<void> room_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      if (self->stopping_.load()) co_return;
      std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
      if (self->waiting_for_room_.load() && self->held_.load() >= self->options_.max_connections) {
        next = self->make_room();
      }
      self->room_.expires_at(next);
      co_await self->room_.async_wait(use_tuple);
    }
  }

  // Closes the silent connections that have sent nothing for head_timeout,
  // oldest first; sleeps until the oldest left will have.
  static Task<void> silence_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      if (self->stopping_.load()) co_return;
      std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
      {
        std::lock_guard lock(self->mu_);
        const auto now = std::chrono::steady_clock::now();
        while (!self->silent_.empty()) {
          auto oldest = self->silent_.begin();
          const auto deadline = oldest->second.opened + self->options_.head_timeout;
          if (deadline > now) {
            next = deadline;
            break;
          }
          close_on_strand(oldest->second);
          self->silent_.erase(oldest);
        }
        self->silence_waits_ = next == std::chrono::steady_clock::time_point::max();
      }
      self->silence_.expires_at(next);
      co_await self->silence_.async_wait(use_tuple);
    }
  }

  void begin_shutdown() override {
    stopping_.store(true);
    asio::post(loop_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      // The loops waiting for room and for silence see the stop at once.
      self->room_.cancel();
      self->silence_.cancel();
    });
    {
      // Takeovers not started yet end with their connections.
      std::lock_guard lock(lanes_mu_);
      for (auto& [context, lane] : lanes_) lane->drop();
    }
    {
      // Connections that hold no place yet have no request under way.
      std::lock_guard lock(mu_);
      for (auto& [id, c] : silent_) close_on_strand(c);
      silent_.clear();
      for (auto& c : waiting_for_place_) close_on_strand(c);
      waiting_for_place_.clear();
      waiting_for_room_.store(false);
    }
    // A request under way, its body still coming included, is left its
    // grace to finish.
    close_where([](ConnState s) { return s != ConnState::Busy && s != ConnState::Body; });
  }

  // Waits on the loop's strand, where the last connection's end wakes it
  // (drain_waiters_): the only timer is the deadline.
  Task<bool> wait_drained(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    co_return co_await asio::co_spawn(loop_strand_, drain_on_loop_strand(shared_from_this(), deadline),
                                      asio::use_awaitable);
  }

  static Task<bool> drain_on_loop_strand(std::shared_ptr<ServerImpl> self,
                                         std::chrono::steady_clock::time_point deadline) {
    auto timer = std::make_shared<asio::steady_timer>(self->loop_strand_, deadline);
    bool drained = false;
    {
      // Listed under the lock that guards the count: the end of the last
      // connection either comes before this look or finds the timer.
      std::lock_guard lock(self->mu_);
      drained = self->conns_.empty();
      if (!drained) self->drain_waiters_.push_back(timer);
    }
    while (!drained) {
      co_await timer->async_wait(use_tuple);
      std::lock_guard lock(self->mu_);
      drained = self->conns_.empty();
      if (drained || std::chrono::steady_clock::now() >= deadline) {
        std::erase(self->drain_waiters_, timer);
        break;
      }
      // Woken for an earlier end while others still hold their slots.
      timer->expires_at(deadline);
    }
    co_return drained;
  }

  void close_all() override {
    close_where([](ConnState) { return true; });
  }

  std::uint16_t local_port() const override { return port_; }

  std::size_t open_connections() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  void set_port(std::uint16_t p) { port_ = p; }

 private:
  // Closes every connection whose state satisfies `pick`; how many were
  // picked. The state is looked at again on the connection's strand, where
  // it cannot change, so a connection that became busy meanwhile is left
  // alone.
  template <class Pick>
  std::size_t close_where(Pick pick) {
    std::lock_guard lock(mu_);
    std::size_t picked = 0;
    for (auto& [id, c] : conns_) {
      if (!pick(c.state)) continue;
      ++picked;
      asio::post(c.strand, [weak_self = weak_from_this(), id = id, weak = c.stream, pick] {
        auto self = weak_self.lock();
        auto stream = weak.lock();
        if (!self || !stream) return;
        {
          std::lock_guard lock(self->mu_);
          auto it = self->conns_.find(id);
          if (it != self->conns_.end() && !pick(it->second.state)) return;
        }
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
      });
    }
    return picked;
  }

  // On the loop's strand, at the limit with a connection waiting for a
  // place: closes what holds a place for nothing (idle kept-alive and
  // lingering connections) and, when none of those were left, the
  // connection that has waited longest for its client: an unfinished
  // request head or a body, with no byte for stall_time. Local clients send
  // a head in one write and a body as fast as loopback takes it, so these
  // are the likeliest never to finish; their time limits still end any of
  // them that are not reclaimed. Returns when a head or body now waited on
  // will have stalled long enough to give way (max when none will).
  std::chrono::steady_clock::time_point make_room() {
    if (close_where(idle_or_lingering) > 0) return std::chrono::steady_clock::time_point::max();
    return close_oldest_waiting();
  }

  // Since when the connection has waited on its client, for a head or a
  // body; nullopt when it does not.
  static std::optional<std::chrono::steady_clock::time_point> waiting_since(const ConnEntry& c) {
    if (c.state == ConnState::Head) return c.head_since;
    if (c.state == ConnState::Body) return c.body_progress;
    return std::nullopt;
  }
  // Whether it has waited since before `stalled_before`.
  static bool stalled(const ConnEntry& c, std::chrono::steady_clock::time_point stalled_before) {
    auto since = waiting_since(c);
    return since && *since <= stalled_before;
  }

  // One at a time: the next is chosen once this one has gone (its end wakes
  // the loop) or has turned out to be moving meanwhile (a finished head, a
  // body byte), so each newcomer costs exactly one waiting connection.
  // Returns when the next head or body waited on now will have stalled,
  // for the loop to look again then (max when none will, or one is
  // already being closed).
  std::chrono::steady_clock::time_point close_oldest_waiting() {
    using TimePoint = std::chrono::steady_clock::time_point;
    const TimePoint now = std::chrono::steady_clock::now();
    const TimePoint stalled_before = now - options_.stall_time;
    TimePoint next_stall = TimePoint::max();
    std::lock_guard lock(mu_);
    ConnEntry* oldest = nullptr;
    std::uint64_t oldest_id = 0;
    TimePoint oldest_since{};
    for (auto& [id, c] : conns_) {
      if (c.reclaiming) return TimePoint::max();
      auto since = waiting_since(c);
      if (!since) continue;
      if (*since > stalled_before) {
        next_stall = std::min(next_stall, *since + options_.stall_time);
        continue;
      }
      if (!oldest || *since < oldest_since) {
        oldest = &c;
        oldest_id = id;
        oldest_since = *since;
      }
    }
    if (!oldest) return next_stall;
    oldest->reclaiming = true;
    asio::post(oldest->strand, [weak_self = weak_from_this(), id = oldest_id, weak = oldest->stream] {
      auto self = weak_self.lock();
      auto stream = weak.lock();
      if (!self || !stream) return;
      bool body = false;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->conns_.find(id);
        if (it == self->conns_.end()) return;
        ConnEntry& c = it->second;
        body = c.state == ConnState::Body;
        // Bytes that reached the socket and wait for this strand are
        // progress: the sender is moving even when the daemon's loop is
        // too busy to read them yet (a head sent in one write is then
        // whole in the socket).
        boost::system::error_code ec;
        const bool moving = stream->socket().available(ec) > 0 && !ec;
        if (body && moving) c.body_progress = std::chrono::steady_clock::now();
        const auto stalled_before = std::chrono::steady_clock::now() - self->options_.stall_time;
        if (moving || !stalled(c, stalled_before)) {
          // It finished its head or moved meanwhile: the loop chooses
          // another.
          c.reclaiming = false;
          self->room_changed();
          return;
        }
      }
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
      (body ? self->reclaimed_bodies_ : self->reclaimed_heads_).add();
    });
    return TimePoint::max();
  }

  // A byte of the body a connection reads (or passes over) came.
  void body_progress(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) it->second.body_progress = std::chrono::steady_clock::now();
  }

  // A connection gave its slot back, or became one that may be closed for
  // room: wakes the accept loop if it waits for room.
  void room_changed() {
    if (waiting_for_room_.load()) asio::post(loop_strand_, [self = shared_from_this()] { self->room_.cancel(); });
  }

  // One of the stream places, or false when all are taken.
  bool take_stream_place() {
    if (streams_.fetch_add(1) < options_.max_streams) return true;
    --streams_;
    return false;
  }

  // A connection between its accept and its place: silent (nothing sent
  // yet), then waiting for a place once its first byte came.
  struct Newcomer {
    std::uint64_t id = 0;
    asio::any_io_executor strand;
    std::shared_ptr<beast::tcp_stream> stream;
    std::chrono::steady_clock::time_point opened;
  };

  // Posts the close of a newcomer's socket to its strand, where its wait is.
  static void close_on_strand(const Newcomer& c) {
    asio::post(c.strand, [stream = c.stream] {
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    });
  }

  // On loop_strand_: a new connection joins the silent ones (at their cap
  // the oldest goes) and waits for its first byte on its own strand.
  void add_silent(tcp::socket socket) {
    Newcomer c;
    c.strand = socket.get_executor();
    c.stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    c.opened = std::chrono::steady_clock::now();
    bool wake_silence = false;
    {
      std::lock_guard lock(mu_);
      // A stop that has closed the silent ones already would leave this one
      // open: it is closed here, where nothing else has it yet.
      if (stopping_.load()) {
        boost::system::error_code ignored;
        c.stream->socket().close(ignored);
        return;
      }
      c.id = next_id_++;
      // The wait starts before the connection is published: from then on a
      // stop, a time-out or a newer connection may close it on its strand,
      // another loop's thread, and a wait started here after that would
      // touch the socket there at the same time. Under the lock, its end
      // (heard, which takes the lock) cannot come before it is published.
      c.stream->socket().async_wait(tcp::socket::wait_read,
                                    [weak_self = weak_from_this(), id = c.id](const boost::system::error_code& ec) {
                                      if (auto self = weak_self.lock()) self->heard(id, ec);
                                    });
      if (silent_.size() >= options_.max_silent) {
        close_on_strand(silent_.begin()->second);
        silent_.erase(silent_.begin());
        reclaimed_silent_.add();
      }
      silent_.emplace(c.id, c);
      wake_silence = silence_waits_;
      silence_waits_ = false;
    }
    if (wake_silence) silence_.cancel();
  }

  // On the connection's strand: its first byte came (or its wait ended). It
  // leaves the silent ones and waits for a place, in the order first bytes
  // came.
  void heard(std::uint64_t id, const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      auto it = silent_.find(id);
      // Gone already: closed for room, at its time-out or at shutdown.
      if (it == silent_.end()) return;
      Newcomer c = std::move(it->second);
      silent_.erase(it);
      if (ec || stopping_.load()) {
        boost::system::error_code ignored;
        c.stream->socket().close(ignored);
        return;
      }
      waiting_for_place_.push_back(std::move(c));
    }
    grant_places();
  }

  // Gives the free places to the connections waiting, in order, and wakes
  // the room loop when some still wait at the limit.
  void grant_places() {
    std::vector<Newcomer> admitted;
    bool still_waiting = false;
    {
      std::lock_guard lock(mu_);
      while (!waiting_for_place_.empty() && held_.load() < options_.max_connections) {
        Newcomer c = std::move(waiting_for_place_.front());
        waiting_for_place_.pop_front();
        ++held_;
        conns_.emplace(c.id, ConnEntry{c.strand, c.stream, ConnState::Head});
        admitted.push_back(std::move(c));
      }
      still_waiting = !waiting_for_place_.empty();
      waiting_for_room_.store(still_waiting);
    }
    for (Newcomer& c : admitted) {
      asio::co_spawn(c.strand, serve_connection(shared_from_this(), std::move(c.stream), c.id, c.opened),
                     LogFailedEnd{"HTTP connection"});
    }
    if (still_waiting) room_changed();
  }

  void unregister_conn(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    if (!conns_.empty() || drain_waiters_.empty()) return;
    asio::post(loop_strand_, [waiters = drain_waiters_] {
      for (const auto& timer : waiters) timer->cancel();
    });
  }

  void set_state(std::uint64_t id, ConnState state) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (state == ConnState::Head && it->second.state != ConnState::Head) {
      it->second.head_since = std::chrono::steady_clock::now();
    }
    if (state == ConnState::Body && it->second.state != ConnState::Body) {
      it->second.body_progress = std::chrono::steady_clock::now();
    }
    // A body that begins may stall later: the loop learns when to look.
    const bool may_give_way = state != it->second.state && (idle_or_lingering(state) || state == ConnState::Head ||
                                                            state == ConnState::Body);
    it->second.state = state;
    if (may_give_way) room_changed();
  }

  HttpAdmission admit(const HttpRequest& head) const {
    try {
      return service_.admit(head);
    } catch (const std::exception& e) {
      log::warn(log::kDaemon, "request admission failed", {log::field("error", std::string_view(e.what()))});
      return {HttpResponse::text(500, "Internal Server Error")};
    }
  }

  static Task<HttpResponse> call(const HttpHandler& handler, HttpRequest request) {
    try {
      co_return co_await handler(std::move(request));
    } catch (const std::exception& e) {
      // A handler must not throw; should one do so anyway, the client
      // gets a 500 and the daemon keeps serving.
      log::warn(log::kDaemon, "request handler failed", {log::field("error", std::string_view(e.what()))});
    }
    co_return HttpResponse::text(500, "Internal Server Error");
  }

  // Starts a takeover that runs on by itself (a phone's session) on its
  // connection's loop, a few a turn of that loop (see
  // HttpServerOptions::takeover_starts_per_turn), through that loop's lane.
  void start_takeover(std::function<Task<void>(std::unique_ptr<UpgradedStream>, HttpRequest)> takeover,
                      std::unique_ptr<UpgradedStream> upgraded, HttpRequest head) {
    const Executor strand = upgraded->stream().get_executor();
    Task<void> run = run_takeover(std::move(takeover), std::move(upgraded), std::move(head));
    if (stopping_.load()) {
      asio::co_spawn(strand, std::move(run), LogFailedEnd{"HTTP connection takeover"});
      return;
    }
    std::shared_ptr<SpawnLane> lane;
    {
      std::lock_guard lock(lanes_mu_);
      auto& held = lanes_[&asio::query(strand, asio::execution::context)];
      if (!held) {
        held = std::make_shared<SpawnLane>(strand, options_.takeover_starts_per_turn,
                                           LogFailedEnd{"HTTP connection takeover"});
      }
      lane = held;
    }
    lane->spawn(strand, std::move(run));
  }

  // Keeps the takeover function with its coroutine: what it holds (a phone
  // session's slot) lasts as long as the takeover.
  static Task<void> run_takeover(std::function<Task<void>(std::unique_ptr<UpgradedStream>, HttpRequest)> takeover,
                                 std::unique_ptr<UpgradedStream> upgraded, HttpRequest head) {
    co_await takeover(std::move(upgraded), std::move(head));
  }

  static Task<void> serve_connection(std::shared_ptr<ServerImpl> self, std::shared_ptr<beast::tcp_stream> stream_owner,
                                     std::uint64_t id, std::chrono::steady_clock::time_point opened) {
    beast::tcp_stream& stream = *stream_owner;
    const HttpServerOptions& opt = self->options_;
    // Held until this coroutine ends, taken-over connections included,
    // unless the takeover counts them itself.
    struct Release {
      ServerImpl& server;
      bool held = true;
      void now() {
        if (held) {
          --server.held_;
          server.grant_places();
        }
        held = false;
      }
      ~Release() { now(); }
    } release{*self};
    // A stream's place, given back when the stream ends however it ends.
    struct StreamPlace {
      ServerImpl& server;
      bool held = false;
      ~StreamPlace() {
        if (held) --server.streams_;
      }
    } stream_place{*self};
    bool registered = true;
    bool first = true;
    bool linger = false;  // closing with bytes of the client possibly unread
    beast::flat_buffer buffer;
    for (;;) {
      // The head: a new connection has head_timeout for all of it; a
      // kept-alive one waits idle_timeout for the first byte of the next.
      if (buffer.size() == 0) {
        self->set_state(id, first ? ConnState::Head : ConnState::Idle);
        // A new connection's head is due head_timeout after it opened,
        // however long it was silent or waited for its place.
        if (first) {
          stream.expires_at(opened + opt.head_timeout);
        } else {
          stream.expires_after(opt.idle_timeout);
        }
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(ParserFeed::kHeadRead), use_tuple);
        if (ec) break;
        buffer.commit(n);
        self->set_state(id, ConnState::Head);
        if (!first) stream.expires_after(opt.head_timeout);
      } else {
        stream.expires_after(opt.head_timeout);
      }
      first = false;
      http::request_parser<http::empty_body> head_parser;
      head_parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
      // The body limit is the route's business, once the head was admitted.
      head_parser.body_limit(boost::none);
      // Usually the whole head is already buffered and parsed in place.
      boost::system::error_code hec = co_await feed_parser(
          stream, buffer, head_parser, [](const auto& p) { return p.is_header_done(); }, ParserFeed::kHeadRead,
          opt.header_limit, [] {});
      if (hec) {
        if (!quiet_end(hec)) {
          auto res = to_beast(HttpResponse::text(400, "Bad Request"), 11, false, false);
          stream.expires_after(std::chrono::seconds(10));
          co_await http::async_write(stream, res, use_tuple);
          linger = true;
        }
        break;
      }
      self->set_state(id, ConnState::Busy);
      HttpRequest request = request_head(head_parser.get());
      const bool head = head_parser.get().method() == http::verb::head;
      bool keep_alive = head_parser.get().keep_alive();
      const unsigned version = head_parser.get().version();
      const auto length = head_parser.content_length();
      bool body_unread = head_parser.chunked() || (length && *length > 0);
      bool pass_over = !head_parser.chunked() && length && *length <= kPassOverLimit;

      HttpAdmission admission = self->admit(request);
      std::optional<http::request_parser<http::string_body>> body_parser;
      HttpResponse response;
      bool answered = false;
      if (admission.answer) {
        response = std::move(*admission.answer);
        answered = true;
      } else if (admission.takes_body && body_unread) {
        if (length && *length > opt.body_limit) {
          response = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
          answered = true;
        } else {
          if (beast::iequals(head_parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            stream.expires_after(std::chrono::seconds(10));
            auto [cec, cn] = co_await http::async_write(stream, go_on, use_tuple);
            (void)cn;
            if (cec) break;
          }
          pass_over = false;
          body_parser.emplace(std::move(head_parser));
          body_parser->body_limit(opt.body_limit);
          // Body bytes go to the body as they are parsed, not kept buffered.
          body_parser->eager(true);
          stream.expires_after(opt.body_timeout);
          self->set_state(id, ConnState::Body);
          // A chunk-size line or trailer is bounded as a head is.
          boost::system::error_code bec = co_await feed_parser(
              stream, buffer, *body_parser, [](const auto& p) { return p.is_done(); }, ParserFeed::kBodyRead,
              opt.header_limit, [&] { self->body_progress(id); });
          self->set_state(id, ConnState::Busy);
          if (bec == http::error::body_limit) {
            response = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
            answered = true;
          } else if (bec) {
            if (quiet_end(bec)) break;
            response = HttpResponse::text(400, "Bad Request");
            answered = true;
          } else {
            request.body = std::move(body_parser->get().body());
            body_unread = false;
          }
        }
      }
      if (!answered) response = co_await call(*admission.handler, std::move(request));
      // Unread body bytes would be taken for the next request: pass over a
      // small body, close after a larger one.
      if (body_unread && !pass_over) keep_alive = false;
      if (response.takeover && response.stream) {
        stream_place.held = self->take_stream_place();
        if (!stream_place.held) {
          // Refused at once rather than left waiting: the client learns
          // that it holds too many streams and the slot frees.
          response = self->service_.streams_full;
          keep_alive = false;
          self->refused_streams_.add();
        }
      }
      if (response.takeover) {
        auto takeover = std::move(response.takeover);
        if (!response.drain_with_server) {
          self->unregister_conn(id);
          registered = false;
        } else {
          self->set_state(id, ConnState::Streaming);
        }
        if (response.leaves_connection_limit) release.now();
        stream.expires_never();
        auto upgraded = std::make_unique<UpgradedStream>(stream_owner, std::move(buffer));
        // The handler had the request; the takeover gets its head again.
        HttpRequest head = request_head(body_parser ? body_parser->get().base() : head_parser.get().base());
        // What this frame parsed and answered is not kept through the
        // takeover, which may last as long as the connection (thousands of
        // phone sessions on their handshake under a flood).
        body_parser.reset();
        (void)head_parser.release();
        response = HttpResponse{};
        if (!registered && !release.held && !stream_place.held) {
          // Nothing of the door's is left to the connection: it runs on by
          // itself and this frame (some 6 KiB, its parsers' room among it)
          // goes now rather than with the connection. 2,048 phone sessions
          // waiting on their handshakes held 13 MiB of such frames.
          self->start_takeover(std::move(takeover), std::move(upgraded), std::move(head));
          co_return;
        }
        co_await takeover(std::move(upgraded), std::move(head));
        if (registered) self->unregister_conn(id);
        co_return;
      }
      if (self->stopping_.load()) keep_alive = false;
      auto res = to_beast(std::move(response), version, keep_alive, head);
      stream.expires_after(std::chrono::seconds(30));
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec) break;
      if (!keep_alive || self->stopping_.load()) {
        linger = body_unread;
        break;
      }
      if (body_unread) {
        std::uint64_t left = *length;
        stream.expires_after(opt.body_timeout);
        // Passed over as a body is read: one that stalls gives way too.
        self->set_state(id, ConnState::Body);
        for (;;) {
          std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
          buffer.consume(drop);
          left -= drop;
          if (left == 0) break;
          auto [dec, dn] = co_await stream.async_read_some(
              buffer.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(left, ParserFeed::kHeadRead))), use_tuple);
          if (dec) break;
          buffer.commit(dn);
          self->body_progress(id);
        }
        if (left != 0) break;
        self->set_state(id, ConnState::Busy);
      }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger && stream.socket().is_open()) {
      self->set_state(id, ConnState::Lingering);
      stream.expires_after(kLingerTime);
      std::size_t drained = 0;
      while (drained <= opt.body_limit) {
        buffer.clear();
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(ParserFeed::kHeadRead), use_tuple);
        if (ec) break;
        drained += n;
      }
    }
    stream.socket().close(ignored);
    if (registered) self->unregister_conn(id);
  }

  // The loop of the next connection (see HttpServerOptions::spread_burst):
  // the runtime's loops in turn while newcomers come at a desktop's pace,
  // the door's own loop past it. On loop_strand_.
  Executor place_newcomer() {
    return spread_.try_take(std::chrono::steady_clock::now()) ? next_loop(ex_) : ex_;
  }

  Executor ex_;
  asio::strand<Executor> loop_strand_;
  // On loop_strand_: the room loop's wait, woken by room_changed() while a
  // connection waits for a place (waiting_for_room_, set under mu_).
  asio::steady_timer room_;
  std::atomic<bool> waiting_for_room_{false};
  // On loop_strand_: the silence loop's wait for the oldest silent
  // connection's time-out, cancelled by a newcomer when it waits for none
  // (silence_waits_, under mu_).
  asio::steady_timer silence_;
  bool silence_waits_ = false;
  tcp::acceptor acceptor_;
  const tcp protocol_;
  HttpService service_;
  HttpServerOptions options_;
  // On loop_strand_: newcomers still to be spread over the loops.
  TokenBucket spread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Connections open, from the accept to the end of their coroutine; the
  // limit counts these (a connection handed to a takeover leaves the
  // draining set below but still holds its socket, and stays counted unless
  // the takeover has a cap of its own).
  std::atomic<std::size_t> held_{0};
  // Long-lived streams holding a place (inside held_).
  std::atomic<std::size_t> streams_{0};
  WarningSummary reclaimed_heads_;
  WarningSummary reclaimed_bodies_;
  WarningSummary reclaimed_silent_;
  WarningSummary refused_streams_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, ConnEntry> conns_;
  // Under mu_: connections that have sent nothing yet, oldest (lowest id)
  // first, and those whose first byte came, waiting for a place in order.
  std::map<std::uint64_t, Newcomer> silent_;
  std::deque<Newcomer> waiting_for_place_;
  std::uint64_t next_id_ = 1;
  // Under mu_: the timers of wait_drained callers (on loop_strand_), all
  // cancelled there when the last connection leaves conns_.
  std::vector<std::shared_ptr<asio::steady_timer>> drain_waiters_;
  // The takeovers waiting to start, a lane per loop.
  std::mutex lanes_mu_;
  std::unordered_map<asio::execution_context*, std::shared_ptr<SpawnLane>> lanes_;
};

}  // namespace

Result<std::shared_ptr<HttpServer>, OsError> HttpServer::bind(Executor executor, const SocketAddress& address,
                                                              HttpHandler handler, HttpServerOptions options) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  HttpService service{[shared](const HttpRequest&) { return HttpAdmission{std::nullopt, shared.get(), true}; }};
  return bind(std::move(executor), address, std::move(service), options);
}

Result<std::shared_ptr<HttpServer>, OsError> HttpServer::bind(Executor executor, const SocketAddress& address,
                                                              HttpService service, HttpServerOptions options) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip_string(), ec);
  if (ec) return fail(OsError{ec.message()});
  tcp::endpoint endpoint(ip, address.port());
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(OsError{ec.message() + " (os error " + std::to_string(ec.value()) + ")"});
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  auto server = std::make_shared<ServerImpl>(executor, std::move(acceptor), std::move(service), options);
  server->set_port(port);
  return std::shared_ptr<HttpServer>(std::move(server));
}

}  // namespace dz::api
