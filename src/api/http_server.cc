#include "api/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <variant>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/accepted_socket.h"
#include "api/parser_feed.h"
#include "api/upgraded_stream.h"
#include "api/whole_request.h"
#include "platform/any_error.h"
#include "platform/log.h"
#include "platform/loop_strand.h"
#include "platform/processor_share.h"
#include "platform/runtime.h"
#include "platform/spawn_end.h"
#include "platform/spawn_lane.h"
#include "platform/token_bucket.h"
#include "platform/use_tuple.h"

namespace dz::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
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

// How much of what a connection has sent the door looks at, without
// reading it, to tell a whole request: 8 KiB holds the head of any request
// the desktop's client or a browser sends; a longer one is judged by its
// rate like any other.
constexpr std::size_t kWholeLookBytes = 8192;

// The door's share of its loop (HttpServerOptions::intake_share) is
// counted over a budget of processor time. A quiet door starts a burst of
// newcomers at full pace with 50 ms of it in hand (some 500 connections'
// accepts and heads, a household's phones and clients reconnecting after a
// restart several times over); past it, the share. The loop's time on the
// connections it already serves counts against the share too, and such
// work alone may keep it spent: the door still takes in what waits at
// least once each 10 ms, a wait a request on a new connection can afford
// beside its 100 ms.
constexpr auto kIntakeBurst = std::chrono::milliseconds(50);
constexpr auto kLongestIntakeHold = std::chrono::milliseconds(10);

enum class ConnState {
  Head,       // reading a request head (unfinished)
  Idle,       // kept alive, waiting for the next request's first byte
  Busy,       // handling a request: from its complete head to its answer
  Body,       // reading (or passing over) a request body (unfinished)
  Lingering,  // answered and closing, draining what the client still sends
  Streaming,  // taken over by a stream that drains with the server: closed
              // when shutdown begins, never to make room at the limit
};

// One of the door's places, held from a connection's placing until its
// coroutine ends or the rule makes it give way, whichever comes first. A
// whole upgrade's counts in the upgrades' lane too until its handler has
// answered (HttpServerOptions::places_kept_for_requests).
struct Place {
  explicit Place(bool upgrade_lane) : upgrade(upgrade_lane) {}
  std::atomic<bool> held{true};
  std::atomic<bool> upgrade;
};

// What the server keeps of a connection. The socket belongs to the
// connection's coroutine; the entry only holds a weak reference, so a close
// posted to the strand after the coroutine ended finds nothing to close.
struct ConnEntry {
  asio::any_io_executor strand;
  std::weak_ptr<beast::tcp_stream> stream;
  ConnState state = ConnState::Head;
  // Bytes read while unfinished (for the door's rule), since the accept or
  // since a kept-alive connection's next request began.
  std::uint64_t bytes = 0;
  // Whether it still holds one of the door's places: given back by its
  // coroutine's end, or at once when the rule makes it give way (see
  // close_given_way), whichever comes first.
  std::shared_ptr<Place> place;
};

bool idle_or_lingering(ConnState s) { return s == ConnState::Idle || s == ConnState::Lingering; }
bool unfinished(ConnState s) { return s == ConnState::Head || s == ConnState::Body; }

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
// `on_read(n)` is called after each read that brought bytes.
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
      on_read(n);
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
  // Who the rule makes give way for one connection: at most one at the
  // budget and one at the queue's bound.
  using GivingWay = std::array<std::optional<std::uint64_t>, 2>;

  ServerImpl(Executor ex, tcp::acceptor acceptor, HttpService service, HttpServerOptions options)
      : ex_(std::move(ex)),
        loop_strand_(asio::make_strand(ex_)),
        room_(loop_strand_),
        silence_(loop_strand_),
        descriptors_freed_(loop_strand_),
        acceptor_(std::move(acceptor)),
        protocol_(acceptor_.local_endpoint().protocol()),
        service_(std::move(service)),
        options_(options),
        spread_(options.spread_per_second, static_cast<double>(options.spread_burst),
                std::chrono::steady_clock::now()),
        intake_(options.intake_share, kIntakeBurst, kLongestIntakeHold),
        gave_way_(ex_, log::kDaemon, "unfinished connections furthest behind closed to make room for newer ones",
                  "connections", options.warning_window),
        out_of_descriptors_(ex_, log::kDaemon,
                            "out of descriptors: unfinished connections furthest behind closed for new ones",
                            "connections", options.warning_window),
        refused_streams_(ex_, log::kDaemon, "streams refused: every stream place is taken", "streams",
                         options.warning_window),
        progress_(options.unfinished) {}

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

  // Takes every connection the kernel holds. The kernel hands its queue
  // out first come first taken, so a client's new connection is accepted
  // only after every connection queued before it, and setting a
  // connection up on its loop (its socket's registration, its strand, its
  // first wait) costs several times its accept: behind 4,096 flooding
  // connections set up one after another as they were accepted, a request
  // written at its connect waited 65-104 ms for the door. So each turn
  // first takes all the kernel holds (up to the unfinished connections'
  // budget), looking at what each has sent without reading it and
  // counting each with the door's rule at once, and then sets up a turn's
  // worth (as many as the door has places) of those accepted
  // (next_to_set_up), with the loop's other work between turns. A
  // connection holds no place until it sends its first byte: until then
  // it waits among the silent ones, so a burst of connections that have
  // sent nothing yet never keeps a client that has from the places.
  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    asio::steady_timer pause(self->loop_strand_);
    for (;;) {
      bool failed = false;
      // Past its share of the loop, the door takes nothing new until the
      // share has caught up (or it has waited its longest); what it has
      // taken goes on being set up and served meanwhile.
      bool take_in = true;
      if (const auto hold = self->intake_hold(); hold > std::chrono::steady_clock::duration::zero()) {
        if (self->accepted_waiting()) {
          take_in = false;
        } else {
          pause.expires_after(hold);
          co_await pause.async_wait(use_tuple);
          if (self->stopping_.load()) co_return;
          continue;
        }
      }
      if (self->accepted_waiting()) {
        // The connections set up so far, and the loop's other work, run
        // before the next turn.
        co_await asio::post(self->loop_strand_, asio::use_awaitable);
        if (self->stopping_.load()) co_return;
      } else {
        auto [wec] = co_await self->acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (self->stopping_.load()) co_return;
        if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) co_return;
        failed = static_cast<bool>(wec);
      }
      // The whole queue as far as the budget goes (the rule's budget of 0,
      // none, still takes a turn's worth).
      const std::size_t drain = std::max(self->options_.unfinished.budget, self->options_.max_connections);
      if (take_in) self->intake_.took_in(std::chrono::steady_clock::now());
      for (std::size_t n = 0; !failed && take_in && n < drain; ++n) {
        // Accepted before its loop is chosen, so that a look that finds
        // nothing takes no turn of the loops.
        const int fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          const int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EBADF || err == EINVAL) co_return;  // the listener was closed
          if (err == EMFILE || err == ENFILE) {
            // Out of descriptors: the unfinished connections furthest
            // behind give their descriptors to those waiting in the
            // kernel's queue, as they would give way at the budget. Only
            // pausing let a flood of silent connections hold every
            // descriptor while the budget was never reached.
            if (co_await self->close_for_descriptors()) continue;
            failed = true;
            break;
          }
          if (err == ENOBUFS || err == ENOMEM) {
            failed = true;
            break;
          }
          // Interrupted, or a connection reset before it was taken (the
          // kernel passes its error on): the next one. A client that resets
          // its connections must not pause the door.
          continue;
        }
        // A connection whose client closed (or reset) it before it was
        // taken is dropped here, before any of a connection's setup: at a
        // flood's end thousands of them stand in the kernel's queue ahead
        // of a client's new connection, and carried through the door each
        // (its loop, its first wait, the rule's books) they kept that
        // client waiting 100-130 ms behind 12,000 closed connections. Bytes
        // sent before the close still come first, so a request is never
        // taken for a closed connection.
        const std::optional<SentSoFar> sent = sent_so_far(fd);
        if (!sent) {
          ::close(fd);
          continue;
        }
        if (!self->count_accepted(fd, *sent)) co_return;  // stopping: closed there
      }
      for (std::size_t n = 0; n < self->options_.max_connections; ++n) {
        const std::optional<std::uint64_t> id = self->next_to_set_up();
        if (!id) break;
        if (self->options_.before_placing) co_await self->options_.before_placing();
        if (self->stopping_.load()) co_return;
        self->set_up(*id);
      }
      if (failed) {
        // A failed accept (out of memory, or of descriptors with no
        // unfinished connection left to close) must not end the listener:
        // pause briefly and continue.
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

  // Closes the connections without a place (silent, or queued for one)
  // whose head is due, head_timeout after their accept, oldest first;
  // sleeps until the oldest left will be.
  static Task<void> silence_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      if (self->stopping_.load()) co_return;
      std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
      {
        std::lock_guard lock(self->mu_);
        const auto now = std::chrono::steady_clock::now();
        for (auto* held : {&self->silent_, &self->queued_}) {
          while (!held->empty()) {
            auto oldest = held->begin();
            const auto deadline = oldest->second.opened + self->options_.head_timeout;
            if (deadline > now) {
              next = std::min(next, deadline);
              break;
            }
            close_on_strand(oldest->second);
            self->progress_.left(oldest->first);
            held->erase(oldest);
          }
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
      self->descriptors_freed_.cancel();
    });
    {
      // Takeovers not started yet end with their connections.
      std::lock_guard lock(lanes_mu_);
      for (auto& [context, lane] : lanes_) lane->drop();
    }
    {
      // Connections that hold no place yet have no request under way.
      std::lock_guard lock(mu_);
      for (auto& [id, accepted] : accepted_) {
        ::close(accepted.fd);
        progress_.left(id);
      }
      accepted_.clear();
      for (auto* held : {&silent_, &queued_}) {
        for (auto& [id, c] : *held) {
          close_on_strand(c);
          progress_.left(id);
        }
        held->clear();
      }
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
        end_stream(*stream);
      });
    }
    return picked;
  }

  // On the loop's strand, at the limit with a connection waiting for a
  // place: closes what holds a place for nothing (idle kept-alive and
  // lingering connections) and, when none of those were left, the place
  // holder furthest behind by the door's rule, once it is behind by more
  // than the grace (a client whose head comes in two writes a moment apart
  // keeps its place). Returns when the furthest behind will be (max when
  // none will be, or one is already being closed).
  std::chrono::steady_clock::time_point make_room() {
    if (close_where(idle_or_lingering) > 0) return std::chrono::steady_clock::time_point::max();
    return close_furthest_behind_placed();
  }

  // One at a time: the next is chosen once this one's place is given back
  // (the grant wakes the loop when others still wait) or it has turned out
  // to have sent more meanwhile, so each newcomer costs exactly one
  // unfinished connection. The door is looked at again under the lock: a
  // place given back after the loop's look is not to be taken twice.
  std::chrono::steady_clock::time_point close_furthest_behind_placed() {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::lock_guard lock(mu_);
    if (reclaiming_ || held_.load() < options_.max_connections) return TimePoint::max();
    const DoorProgress::PlaceChoice choice =
        progress_.place_to_free(std::chrono::steady_clock::now(), upgrade_lane_open());
    if (const auto* wait = std::get_if<DoorProgress::WaitUntil>(&choice)) return wait->when;
    const auto* give = std::get_if<DoorProgress::GiveWay>(&choice);
    if (!give) {
      recount_oldest_queued();
      return TimePoint::max();
    }
    auto it = conns_.find(give->id);
    if (it == conns_.end()) {
      // Not in the table (a place holder always is): out of the rule's
      // view, so that the loop does not choose it again.
      progress_.left(give->id);
      return TimePoint{};
    }
    reclaiming_ = true;
    asio::post(it->second.strand, [weak_self = weak_from_this(), id = give->id, weak = it->second.stream] {
      auto self = weak_self.lock();
      if (!self) return;
      auto stream = weak.lock();
      bool freed = false;
      {
        std::lock_guard lock(self->mu_);
        self->reclaiming_ = false;
        auto entry = self->conns_.find(id);
        if (!stream || entry == self->conns_.end() || !self->progress_.contains(id)) {
          // Gone, or its request completed meanwhile: the loop chooses
          // another.
          self->room_changed();
          return;
        }
        // Bytes that reached the socket and wait for this strand count:
        // the sender is moving even when the daemon's loop is too busy to
        // read them yet (a head sent in one write is then whole in the
        // socket). It gives way only if it is still the one furthest
        // behind with them.
        boost::system::error_code ec;
        const std::size_t waiting = stream->socket().available(ec);
        if (!ec && waiting > 0) {
          self->progress_.received(id, entry->second.bytes + waiting);
          const DoorProgress::PlaceChoice again =
              self->progress_.place_to_free(std::chrono::steady_clock::now(), self->upgrade_lane_open());
          const auto* still = std::get_if<DoorProgress::GiveWay>(&again);
          if (!still || still->id != id) {
            self->room_changed();
            return;
          }
        }
        // Out of the rule's view, and closed as every connection that gives
        // way is, its place given back at once, before the loop may choose
        // again: were the place to come back only when the connection's
        // coroutine ends, a wake of the loop in between (a newcomer
        // queuing, a place granted) would still find the door full and
        // choose one more holder for the same newcomer.
        self->progress_.left(id);
        freed = self->close_given_way(id);
      }
      if (freed) self->grant_places();
    });
    return TimePoint::max();
  }

  // Under mu_, when no place is taken back: the connection queued longest
  // had its bytes counted at its first byte, and what it sent since waits
  // unread in its socket (a client that writes its head and then its body
  // in pieces is heard at its head). Looked at once on its strand, the
  // count brings it up to date, and the loop looks again if it grew: an
  // upload queued behind a door full of stalled bodies would otherwise
  // stand as far behind as they do and wait for its time limit.
  void recount_oldest_queued() {
    if (queued_.empty() || queued_.begin()->first == recounted_) return;
    const Newcomer& c = queued_.begin()->second;
    recounted_ = c.id;
    asio::post(c.strand, [weak_self = weak_from_this(), id = c.id, stream = c.stream] {
      auto self = weak_self.lock();
      if (!self) return;
      boost::system::error_code ec;
      const std::size_t waiting = stream->socket().available(ec);
      if (ec || waiting == 0) return;
      std::lock_guard lock(self->mu_);
      auto it = self->queued_.find(id);
      if (it == self->queued_.end()) return;
      it->second.counted = std::max(it->second.counted, waiting);
      self->progress_.received(id, waiting);
      self->recounted_ = 0;
      self->room_changed();
    });
  }

  // Under mu_: closes the connection the rule chose to give way (already
  // out of its view), wherever it waits, at the budget, at the queue's
  // bound or for a newcomer at the places. True when it gave back a place,
  // for the caller to grant once the lock is released: a place holder
  // gives its place back at once rather than when its close has run on its
  // loop, or a flood's newcomers, each making one more give way, would
  // run through every place holder and then the queue's oldest while the
  // closes are under way, and a client waiting in the queue would be
  // closed just before its turn. (Until its close has run the connection
  // still holds its memory: a few beyond the 128 for a moment.)
  bool close_given_way(std::uint64_t id) { return close_given_way(GivingWay{id, std::nullopt}); }

  // The same for each of `giving`, and for whoever gives way in the stead
  // of an accepted connection that turns out to have moved (one after
  // another, not nested: a burst of such connections would otherwise nest
  // as deep as the budget).
  bool close_given_way(GivingWay giving) {
    bool freed = false;
    std::vector<std::uint64_t> todo;
    for (const auto& id : giving) {
      if (id) todo.push_back(*id);
    }
    while (!todo.empty()) {
      const std::uint64_t id = todo.back();
      todo.pop_back();
      if (const std::optional<GivingWay> instead = moved_since_counted(id)) {
        for (const auto& other : *instead) {
          if (other) todo.push_back(*other);
        }
        continue;
      }
      if (close_accepted(id)) {
        gave_way_.add();
        continue;
      }
      if (const std::optional<Newcomer> c = take_newcomer(id)) {
        close_on_strand(*c);
        gave_way_.add();
        continue;
      }
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      if (give_back(*it->second.place)) freed = true;
      asio::post(it->second.strand, [weak = it->second.stream] {
        if (auto stream = weak.lock()) end_stream(*stream);
      });
      gave_way_.add();
    }
    return freed;
  }

  // On loop_strand_, when an accept finds no descriptor: closes as many of
  // the unfinished connections furthest behind as wait in the kernel's
  // queue (at most a turn's worth, max_connections), each on its strand,
  // and returns once their descriptors are free: false when none was left
  // to close. The kernel hands out its queue first come first taken, so a
  // client's connection is accepted only after every one queued before it;
  // freed one at a time, each accept waited for a close on another strand
  // and back, two wake-ups of a loaded machine's threads, and a request
  // behind some 1,900 flooding connections waited 1.0-2.4 s beside five
  // other door tests on two processors. Freed a queue's worth at once,
  // those wake-ups come once a batch (0.5-0.9 s in most such runs; the
  // rest is each connection's accept and close).
  Task<bool> close_for_descriptors() {
    const std::size_t wanted = std::clamp<std::size_t>(accept_queue_length(), 1, options_.max_connections);
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<beast::tcp_stream>>> closing;
    std::size_t closed_here = 0;
    {
      std::lock_guard lock(mu_);
      // Chosen in the stead of one that turned out to have sent more than
      // was counted (as at the budget): out of the rule's view already, so
      // each is closed even past the number wanted.
      std::vector<std::uint64_t> instead;
      while (!instead.empty() || closing.size() + closed_here < wanted) {
        std::optional<std::uint64_t> id;
        if (instead.empty()) {
          id = progress_.take_furthest_behind();
        } else {
          id = instead.back();
          instead.pop_back();
        }
        if (!id) break;
        if (const std::optional<GivingWay> moved = moved_since_counted(*id)) {
          for (const auto& other : *moved) {
            if (other) instead.push_back(*other);
          }
          continue;
        }
        if (close_accepted(*id)) {
          ++closed_here;
          continue;
        }
        if (std::optional<Newcomer> c = take_newcomer(*id)) {
          closing.emplace_back(c->strand, std::move(c->stream));
          continue;
        }
        auto it = conns_.find(*id);
        if (it == conns_.end()) continue;
        if (auto stream = it->second.stream.lock()) closing.emplace_back(it->second.strand, std::move(stream));
      }
    }
    for (std::size_t i = 0; i < closed_here; ++i) out_of_descriptors_.add();
    if (closing.empty()) co_return closed_here > 0;
    // The last close wakes this wait, posted to this strand, where it
    // runs only once the wait has begun.
    descriptors_freed_.expires_at(std::chrono::steady_clock::time_point::max());
    auto left = std::make_shared<std::atomic<std::size_t>>(closing.size());
    for (auto& [strand, stream] : closing) {
      asio::post(strand, [weak_self = weak_from_this(), left, stream = std::move(stream)] {
        end_stream(*stream);
        if (left->fetch_sub(1) != 1) return;
        if (auto self = weak_self.lock()) {
          asio::post(self->loop_strand_, [self] { self->descriptors_freed_.cancel(); });
        }
      });
    }
    const std::size_t closed = closing.size();
    closing.clear();
    co_await descriptors_freed_.async_wait(use_tuple);
    for (std::size_t i = 0; i < closed; ++i) out_of_descriptors_.add();
    co_return true;
  }

  // On loop_strand_: how long the accept loop takes nothing new for the
  // door's share of its loop (HttpServerOptions::intake_share). The
  // thread's processor time is a system call, so it is read at most once a
  // millisecond; what is spent between two looks is counted at the next.
  std::chrono::steady_clock::duration intake_hold() {
    if (options_.intake_share >= 1.0 || options_.intake_share <= 0.0) {
      return std::chrono::steady_clock::duration::zero();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - intake_looked_ < std::chrono::milliseconds(1)) return std::chrono::steady_clock::duration::zero();
    intake_looked_ = now;
    return intake_.hold(processor_time_of_this_thread(), now);
  }

  // Connections waiting in the kernel's queue to be accepted (Linux tells
  // it of a listening socket in TCP_INFO's unacked count); 1 when it cannot
  // be read.
  std::size_t accept_queue_length() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 1;
    return info.tcpi_unacked;
  }

  // A connection read `n` more bytes of its unfinished request.
  void read_bytes(std::uint64_t id, std::size_t n) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !unfinished(it->second.state)) return;
    it->second.bytes += n;
    progress_.received(id, it->second.bytes);
  }

  // A connection placed while it waited to be invited has been invited to
  // send its body (DoorProgress::invited); it may give way from now on.
  void invited(std::uint64_t id) {
    bool was_waiting = false;
    {
      std::lock_guard lock(mu_);
      was_waiting = progress_.invited(id, std::chrono::steady_clock::now());
    }
    if (was_waiting) room_changed();
  }

  // A connection gave its slot back, or became one that may be closed for
  // room: wakes the accept loop if it waits for room.
  void room_changed() {
    if (waiting_for_room_.load()) asio::post(loop_strand_, [self = shared_from_this()] { self->room_.cancel(); });
  }

  // Gives a place back, once (the rule may have taken it back already);
  // whether this did.
  bool give_back(Place& place) {
    if (!place.held.exchange(false)) return false;
    leave_upgrade_lane(place);
    --held_;
    return true;
  }

  // The place leaves the upgrades' lane (its handler has answered: the
  // connection is handed over, or kept alive as any other); whether it
  // was in it.
  bool leave_upgrade_lane(Place& place) {
    if (!place.upgrade.exchange(false)) return false;
    --held_upgrades_;
    return true;
  }

  // Whether a whole upgrade may take a free place: upgrades hold at most
  // all but the places kept for plain requests (half of them on a door
  // of a few places).
  bool upgrade_lane_open() const {
    const std::size_t kept = std::min(options_.places_kept_for_requests, options_.max_connections / 2);
    return held_upgrades_.load() < options_.max_connections - kept;
  }

  // One of the stream places, or false when all are taken.
  bool take_stream_place() {
    if (streams_.fetch_add(1) < options_.max_streams) return true;
    --streams_;
    return false;
  }

  // A connection between its accept and its place: silent (nothing sent
  // yet), then queued for a place once its first byte came.
  struct Newcomer {
    std::uint64_t id = 0;
    asio::any_io_executor strand;
    std::shared_ptr<beast::tcp_stream> stream;
    std::chrono::steady_clock::time_point opened;
    // Its socket's descriptor, to look at what waits in it under mu_ from
    // any thread: open for as long as it is silent or queued (every close
    // takes it out of its set first).
    int fd = -1;
    // The bytes the rule last counted for it.
    std::size_t counted = 0;
    // Whether its request, whole in its socket, is an upgrade.
    bool upgrade = false;
    // From its place on: whether it still holds it (ConnEntry::place).
    std::shared_ptr<Place> place;
  };

  // Ends a connection's socket both ways and closes it (on its strand).
  static void end_stream(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // Posts the close of a newcomer's socket to its strand, where its wait is.
  static void close_on_strand(const Newcomer& c) {
    asio::post(c.strand, [stream = c.stream] {
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    });
  }

  // Under mu_: closes connection `id` if it is accepted and not yet set
  // up (nothing else has its descriptor); whether it was.
  bool close_accepted(std::uint64_t id) {
    auto it = accepted_.find(id);
    if (it == accepted_.end()) return false;
    ::close(it->second.fd);
    accepted_.erase(it);
    set_up_first_.erase(id);
    return true;
  }

  // Under mu_: connection `id`, not yet placed and out of the rule's view
  // to give way, looked at once more: when it has sent more than the rule
  // counted, it comes back into view with it (its clock still from its
  // accept) and who gives way in its stead is returned; nothing when it
  // has not (it gives way), or is placed or gone.
  std::optional<GivingWay> moved_since_counted(std::uint64_t id) {
    return accepted_.contains(id) ? accepted_moved(id) : recount_newcomer(id);
  }

  // Under mu_: accepted connection `id` (see moved_since_counted). Set up
  // newest first, a connection whose head came a moment after its accept
  // may not have been heard yet; one that moved is set up first.
  std::optional<GivingWay> accepted_moved(std::uint64_t id) {
    Accepted& accepted = accepted_.at(id);
    if (accepted.whole) return std::nullopt;
    const std::optional<SentSoFar> sent = sent_so_far(accepted.fd);
    if (!sent || sent->bytes <= accepted.bytes) return std::nullopt;
    set_up_first_.insert(id);
    return count_sent(id, *sent, progress_.came(id, accepted.opened));
  }

  // Under mu_: silent or queued newcomer `id` (see moved_since_counted).
  // Nothing reads a newcomer before it is placed: an upload queued behind
  // a full door keeps writing its body into its socket, and judged by what
  // it had sent when it was first heard it stood as far behind as a
  // stalled connection of its age and was closed while it sent (as was one
  // whose first byte its busy loop had not heard yet).
  std::optional<GivingWay> recount_newcomer(std::uint64_t id) {
    Newcomer* c = nullptr;
    bool queued = false;
    if (auto it = silent_.find(id); it != silent_.end()) {
      c = &it->second;
    } else if (auto qt = queued_.find(id); qt != queued_.end()) {
      c = &qt->second;
      queued = true;
    }
    if (!c) return std::nullopt;
    const std::optional<SentSoFar> sent = sent_so_far(c->fd);
    if (!sent) return std::nullopt;  // its client closed it
    const std::size_t bytes = bytes_sent(c->fd, *sent);
    if (bytes <= c->counted) return std::nullopt;
    c->counted = bytes;
    GivingWay instead{progress_.came(id, c->opened), std::nullopt};
    progress_.received(id, bytes);
    if (queued) {
      // Back in the queue as what it now holds (whole, or a head waiting
      // to be invited); past the queue's bound the one furthest behind
      // goes, itself again only if it still is.
      instead[1] = progress_.queued(id);
      c->upgrade = sent->upgrade;
      book_look(id, *sent);
      // The room loop looks again: it may now keep up, or be whole.
      room_changed();
    }
    // A silent one is queued by its wait, which has yet to run.
    return instead;
  }

  // Under mu_: the silent or queued newcomer `id`, taken out of its set;
  // nothing when it waits in neither.
  std::optional<Newcomer> take_newcomer(std::uint64_t id) {
    for (auto* held : {&silent_, &queued_}) {
      auto it = held->find(id);
      if (it == held->end()) continue;
      Newcomer c = std::move(it->second);
      held->erase(it);
      return c;
    }
    return std::nullopt;
  }

  // What a connection has sent so far, looked at without reading it: its
  // byte count (at most kWholeLookBytes) and whether it holds a whole
  // request; none when its client closed or reset it.
  struct SentSoFar {
    std::size_t bytes = 0;
    bool whole = false;
    bool upgrade = false;  // a whole request that asks for an upgrade
    bool awaits = false;   // a whole head waiting to be invited to send its body
  };
  static std::optional<SentSoFar> sent_so_far(int fd) {
    char head[kWholeLookBytes];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
    if (n < 0) return SentSoFar{};
    const auto bytes = static_cast<std::size_t>(n);
    const RequestLook look = look_at_request(std::string_view(head, bytes));
    return SentSoFar{bytes, look.whole, look.upgrade, look.awaits_invitation};
  }

  // All a connection has sent, from a look at it (`sent`): the look's
  // count, or, when the look filled its 8 KiB, what its socket holds.
  static std::size_t bytes_sent(int fd, const SentSoFar& sent) {
    int all = 0;
    if (sent.bytes < kWholeLookBytes || ::ioctl(fd, FIONREAD, &all) != 0) return sent.bytes;
    return std::max(sent.bytes, static_cast<std::size_t>(all));
  }

  // On loop_strand_: a connection just accepted comes into the rule's
  // view (at the unfinished connections' budget the one furthest behind
  // goes) and into accepted_ until it is set up; false when the door is
  // stopping (its descriptor is closed then).
  bool count_accepted(int fd, SentSoFar sent) {
    bool freed = false;
    {
      std::lock_guard lock(mu_);
      // A stop that has closed the accepted ones already would leave this
      // one open: it is closed here, where nothing else has it yet.
      if (stopping_.load()) {
        ::close(fd);
        return false;
      }
      const std::uint64_t id = next_id_++;
      const auto now = std::chrono::steady_clock::now();
      accepted_.emplace(id, Accepted{fd, now, 0, false, false});
      GivingWay gone = count_sent(id, sent, progress_.came(id, now));
      freed = close_given_way(gone);
    }
    if (freed) grant_places();
    return true;
  }

  // Under mu_: what accepted connection `id` has sent comes into the rule's
  // books (what already waits in its socket is what it has sent: a client
  // that writes its head as it connects has it there by its accept, and
  // with no bytes counted it would stand as far behind as a silent
  // connection of its age until its strand heard it). A whole request
  // queues for a place at once, as whole, and is set up before the rest:
  // it gives way to none of the connections accepted after it. Returns
  // `gone` and whoever else now gives way, for the caller to close.
  GivingWay count_sent(std::uint64_t id, SentSoFar sent, std::optional<std::uint64_t> gone) {
    Accepted& accepted = accepted_.at(id);
    accepted.bytes = sent.bytes;
    if (sent.bytes > 0) progress_.received(id, sent.bytes);
    GivingWay out{gone, std::nullopt};
    // One waiting to be invited sends nothing more until the door reads
    // its head: it queues at once, as a whole request does.
    if (sent.whole || sent.awaits) {
      out[1] = progress_.queued(id);
      book_look(id, sent);
      accepted.whole = true;
      accepted.upgrade = sent.upgrade;
      set_up_first_.insert(id);
    }
    return out;
  }

  // Under mu_: a queued connection whose look found its request whole owes
  // the door nothing while it waits; one whose head waits to be invited is
  // allowed its client's wait for the invitation.
  void book_look(std::uint64_t id, const SentSoFar& sent) {
    if (sent.awaits) {
      progress_.awaits_invitation(id);
    } else if (sent.whole) {
      progress_.whole(id, sent.upgrade);
    }
  }

  // Whether connections accepted wait to be set up.
  bool accepted_waiting() const {
    std::lock_guard lock(mu_);
    return !accepted_.empty();
  }

  // The accepted connection to set up next: whole requests and those that
  // moved before they had to give way (accepted_moved) first,
  // oldest first; then the newest, since the oldest are the first to give
  // way at the budget, and one set up only to give way costs its setup
  // and its registration's removal for nothing.
  std::optional<std::uint64_t> next_to_set_up() {
    std::lock_guard lock(mu_);
    if (!set_up_first_.empty()) return *set_up_first_.begin();
    if (accepted_.empty()) return std::nullopt;
    return accepted_.rbegin()->first;
  }

  // On loop_strand_: an accepted connection, unless it gave way meanwhile,
  // is set up on its loop: a whole request joins the queue for a place,
  // any other the silent ones, waiting for its first byte on its own
  // strand (one that has sent it already is heard at once).
  void set_up(std::uint64_t id) {
    bool wake_silence = false;
    bool whole = false;
    {
      std::lock_guard lock(mu_);
      auto it = accepted_.find(id);
      if (it == accepted_.end()) return;  // given way, or closed by a stop
      const Accepted accepted = it->second;
      accepted_.erase(it);
      set_up_first_.erase(id);
      // The connection lives on one loop from its setup to its end: its
      // reads, writes, timers and the takeover behind it never wait for
      // another thread to be woken. The strand keeps it serial on a loop
      // that several threads run.
      tcp::socket socket(make_loop_strand(place_newcomer()));
      // Accepted non-blocking (accept_loop) and never duplicated.
      const boost::system::error_code ec = adopt_accepted_socket(socket, protocol_, accepted.fd);
      if (ec) {
        ::close(accepted.fd);
        progress_.left(id);
        return;
      }
      Newcomer c;
      c.id = id;
      c.strand = socket.get_executor();
      c.stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      c.opened = accepted.opened;
      c.fd = accepted.fd;
      c.counted = accepted.bytes;
      c.upgrade = accepted.upgrade;
      whole = accepted.whole;
      if (whole) {
        queued_.emplace(id, std::move(c));
      } else {
        // The wait starts before the connection is published in silent_:
        // from then on a close may be posted to its strand (at shutdown,
        // at the budget, for a descriptor) and run on another thread, and
        // a wait started here after that would touch the socket beside the
        // close. Started under the lock, its end (heard) takes the lock
        // and so finds the connection published.
        wait_for_first_byte(c);
        silent_.emplace(id, std::move(c));
      }
      // Either waits until its head's time limit at most (silence_loop).
      wake_silence = silence_waits_;
      silence_waits_ = false;
    }
    if (wake_silence) silence_.cancel();
    if (whole) grant_places();
  }

  // Under mu_: a silent connection waits on its strand for its first byte
  // (heard).
  void wait_for_first_byte(Newcomer& c) {
    c.stream->socket().async_wait(tcp::socket::wait_read,
                                  [weak_self = weak_from_this(), id = c.id](const boost::system::error_code& ec) {
                                    if (auto self = weak_self.lock()) self->heard(id, ec);
                                  });
  }

  // On the connection's strand: its first byte came (or its wait ended). It
  // leaves the silent ones and queues for a place, in the order of the
  // accepts.
  void heard(std::uint64_t id, const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      auto it = silent_.find(id);
      // Gone already: closed for room, at its time-out or at shutdown.
      if (it == silent_.end()) return;
      // What waits in its socket is what it has sent: a head written at
      // once is whole here. One look tells both; only a look that filled
      // its 8 KiB asks the socket for the whole count. A wait can end with
      // nothing to read (the loop's reactor may hand it a readiness left
      // by a connection closed a moment before on the same descriptor):
      // it stays silent and waits again, its head's time limit still
      // running. Taken for its first byte, such a connection queued as one
      // that had sent nothing, took a place and there fell behind from its
      // accept: beside a flood of stalled bodies, a client that had
      // connected and was about to ask to be invited was closed for one of
      // them before its head came.
      std::optional<SentSoFar> sent;
      if (!ec && !stopping_.load()) {
        sent = sent_so_far(it->second.fd);
        if (sent && sent->bytes == 0) {
          wait_for_first_byte(it->second);
          return;
        }
      }
      Newcomer c = std::move(it->second);
      silent_.erase(it);
      if (ec || stopping_.load()) {
        progress_.left(id);
        boost::system::error_code ignored;
        c.stream->socket().close(ignored);
        return;
      }
      const std::size_t waiting = sent ? bytes_sent(c.fd, *sent) : 0;
      progress_.received(id, waiting);
      c.counted = std::max(c.counted, waiting);
      c.upgrade = sent && sent->upgrade;
      queued_.emplace(id, std::move(c));
      if (const auto gone = progress_.queued(id)) close_given_way(*gone);
      if (sent) book_look(id, *sent);
    }
    grant_places();
  }

  // Gives the free places to the connections queued, in the order the rule
  // says (those keeping up first, in the order of their accepts), and
  // wakes the room loop when some still wait at the limit.
  void grant_places() {
    std::vector<Newcomer> admitted;
    bool still_waiting = false;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!queued_.empty() && held_.load() < options_.max_connections) {
        const bool upgrades = upgrade_lane_open();
        const std::optional<std::uint64_t> next = progress_.next_to_place(now, upgrades);
        // A whole request accepted but not yet set up is next: its place
        // waits for it (its setup grants it).
        if (next && accepted_.contains(*next)) break;
        auto it = next ? queued_.find(*next) : queued_.end();
        if (it == queued_.end()) {
          // None the rule names (out of its view): the first queued whose
          // lane lets it in.
          it = std::find_if(queued_.begin(), queued_.end(),
                            [upgrades](const auto& q) { return upgrades || !q.second.upgrade; });
          if (it == queued_.end()) break;
        }
        Newcomer c = std::move(it->second);
        queued_.erase(it);
        ++held_;
        if (c.upgrade) ++held_upgrades_;
        progress_.placed(c.id);
        c.place = std::make_shared<Place>(c.upgrade);
        conns_.emplace(c.id, ConnEntry{c.strand, c.stream, ConnState::Head, 0, c.place});
        admitted.push_back(std::move(c));
      }
      // Upgrades alone waiting while their lane is full wait for one of
      // theirs to be handed over: a place taken back for them could not be
      // given to them.
      still_waiting = !queued_.empty() && (upgrade_lane_open() || progress_.next_to_place(now, false).has_value());
      waiting_for_room_.store(still_waiting);
    }
    for (Newcomer& c : admitted) {
      asio::co_spawn(c.strand,
                     serve_connection(shared_from_this(), std::move(c.stream), std::move(c.place), c.id, c.opened),
                     LogFailedEnd{"HTTP connection"});
    }
    if (still_waiting) room_changed();
  }

  void unregister_conn(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    progress_.left(id);
    if (!conns_.empty() || drain_waiters_.empty()) return;
    asio::post(loop_strand_, [waiters = drain_waiters_] {
      for (const auto& timer : waiters) timer->cancel();
    });
  }

  // A connection's request leaves the rule's view once complete (served,
  // idle, a stream) and comes back into it, with a clock of its own, when a
  // kept-alive connection's next request begins or a body is passed over
  // after its answer.
  void set_state(std::uint64_t id, ConnState state) {
    bool freed = false;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      const ConnState was = it->second.state;
      if (unfinished(state) && !unfinished(was)) {
        it->second.bytes = 0;
        if (const auto gone = progress_.came(id, std::chrono::steady_clock::now())) freed = close_given_way(*gone);
        progress_.placed(id);
      } else if (!unfinished(state)) {
        progress_.left(id);
      }
      // A connection that may give way now: the loop learns when to look.
      const bool may_give_way = state != was && (idle_or_lingering(state) || unfinished(state));
      it->second.state = state;
      if (may_give_way) room_changed();
    }
    if (freed) grant_places();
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
                                     std::shared_ptr<Place> place,
                                     std::uint64_t id, std::chrono::steady_clock::time_point opened) {
    beast::tcp_stream& stream = *stream_owner;
    const HttpServerOptions& opt = self->options_;
    // Held until this coroutine ends, taken-over connections included,
    // unless the takeover counts them itself.
    struct Release {
      ServerImpl& server;
      std::shared_ptr<Place> place;
      bool held = true;
      void now() {
        // Given back already if the connection was made to give way.
        if (held && server.give_back(*place)) server.grant_places();
        held = false;
      }
      ~Release() { now(); }
    } release{*self, std::move(place)};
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
        if (!first && opt.between_requests) opt.between_requests();
        self->set_state(id, first ? ConnState::Head : ConnState::Idle);
        // A stop that began after the answer's look at it (above) found the
        // connection busy and passed over it, and a kept-alive connection
        // would then wait out its idle time-out and hold the drain: now idle
        // under the lock the stop's pick takes, it looks again.
        if (!first && self->stopping_.load()) break;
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
        self->read_bytes(id, n);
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
          opt.header_limit, [&](std::size_t got) { self->read_bytes(id, got); });
      if (hec) {
        if (!quiet_end(hec)) {
          auto res = to_beast(HttpResponse::text(400, "Bad Request"), 11, false, false);
          stream.expires_after(std::chrono::seconds(10));
          co_await http::async_write(stream, res, use_tuple);
          linger = true;
        }
        break;
      }
      // Still unfinished while a body is to be read: the same clock goes on
      // from the head to the body.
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
          // Reading its body from here on (a client invited to send it may
          // send it at once), which a stop leaves its grace to finish.
          self->set_state(id, ConnState::Body);
          if (beast::iequals(head_parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            stream.expires_after(std::chrono::seconds(10));
            auto [cec, cn] = co_await http::async_write(stream, go_on, use_tuple);
            (void)cn;
            if (cec) break;
          }
          // One that waited to be invited owes its body from here.
          self->invited(id);
          pass_over = false;
          body_parser.emplace(std::move(head_parser));
          body_parser->body_limit(opt.body_limit);
          // Body bytes go to the body as they are parsed, not kept buffered.
          body_parser->eager(true);
          stream.expires_after(opt.body_timeout);
          // A chunk-size line or trailer is bounded as a head is.
          boost::system::error_code bec = co_await feed_parser(
              stream, buffer, *body_parser, [](const auto& p) { return p.is_done(); }, ParserFeed::kBodyRead,
              opt.header_limit, [&](std::size_t got) { self->read_bytes(id, got); });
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
      self->set_state(id, ConnState::Busy);
      if (!answered) response = co_await call(*admission.handler, std::move(request));
      // Answered: whatever comes next (a hand-over, a stream, the next
      // request kept alive) no longer waits in the upgrades' lane, whose
      // places it would otherwise hold for as long as it stays.
      if (self->leave_upgrade_lane(*release.place)) self->grant_places();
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
          self->read_bytes(id, dn);
        }
        if (left != 0) break;
        self->set_state(id, ConnState::Busy);
      }
    }
    boost::system::error_code ignored;
    if (linger && stream.socket().is_open()) {
      // Our end of the stream first, so that the client sees its answer
      // end while the body it still sends is read and dropped. Without a
      // linger the close below ends it the same way, and a shutdown of its
      // own would be one more system call on every connection (some 8 in
      // all for a health probe).
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  // On loop_strand_: the accept loop's wait for the descriptors it freed
  // (close_for_descriptors), woken by the last of their closes.
  asio::steady_timer descriptors_freed_;
  tcp::acceptor acceptor_;
  const tcp protocol_;
  HttpService service_;
  HttpServerOptions options_;
  // On loop_strand_: newcomers still to be spread over the loops.
  TokenBucket spread_;
  // On loop_strand_: what the door's loop has spent, against the share of
  // it the intake may keep busy, and when that was last looked at.
  ProcessorShare intake_;
  std::chrono::steady_clock::time_point intake_looked_{};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Connections open, from the accept to the end of their coroutine; the
  // limit counts these (a connection handed to a takeover leaves the
  // draining set below but still holds its socket, and stays counted unless
  // the takeover has a cap of its own).
  std::atomic<std::size_t> held_{0};
  // Places held by upgrades (inside held_).
  std::atomic<std::size_t> held_upgrades_{0};
  // Long-lived streams holding a place (inside held_).
  std::atomic<std::size_t> streams_{0};
  WarningSummary gave_way_;
  WarningSummary out_of_descriptors_;
  WarningSummary refused_streams_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, ConnEntry> conns_;
  // Under mu_: connections that have sent nothing yet, and those whose
  // first byte came, queued for a place; each oldest (lowest id) first.
  std::map<std::uint64_t, Newcomer> silent_;
  std::map<std::uint64_t, Newcomer> queued_;
  // Under mu_: connections accepted and counted by the rule, not yet set
  // up on a loop (see accept_loop). The table owns their descriptors until
  // they are set up, give way or are closed by a stop.
  struct Accepted {
    int fd;
    std::chrono::steady_clock::time_point opened;
    std::size_t bytes;  // what it had sent when last looked at
    bool whole;         // that was a whole request, or a head waiting to be invited
    bool upgrade;       // and an upgrade
  };
  std::map<std::uint64_t, Accepted> accepted_;
  // Under mu_: those of accepted_ to set up before the rest.
  std::set<std::uint64_t> set_up_first_;
  // Under mu_: the door's one rule for unfinished connections, and whether
  // a place holder it chose is being closed.
  DoorProgress progress_;
  bool reclaiming_ = false;
  // Under mu_: the queued connection whose bytes were last looked at (see
  // recount_oldest_queued).
  std::uint64_t recounted_ = 0;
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
