#include "platform/use_tuple.h"
#include "remote_relay/test_relay.h"

#include "platform/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <pthread.h>

namespace dz::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PeerId = std::array<std::uint8_t, 16>;

namespace {

// One accepted WebSocket, written by its own writer coroutine in order, on
// the loop of its socket. send() and cut() may be called from either of the
// relay's threads: they go to that loop (at once when called there).
struct Conn {
  virtual ~Conn() = default;
  virtual void send(std::vector<std::uint8_t> bytes, bool text) = 0;
  virtual void cut() = 0;
  /// Cuts the connection once what was sent before has been written.
  virtual void cut_when_written() = 0;
  /// Messages queued and not yet written.
  virtual std::size_t backlog() const = 0;
  /// Where the most messages queued at once are kept (the desktop's link).
  std::atomic<std::size_t>* backlog_peak = nullptr;
};

template <class Ws>
struct WsConn final : Conn, std::enable_shared_from_this<WsConn<Ws>> {
  explicit WsConn(Ws socket) : ws(std::move(socket)), wake(ws.get_executor()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void send(std::vector<std::uint8_t> bytes, bool text) override {
    const std::size_t queued_now = queued.fetch_add(1, std::memory_order_relaxed) + 1;
    if (backlog_peak && queued_now > backlog_peak->load(std::memory_order_relaxed)) {
      backlog_peak->store(queued_now, std::memory_order_relaxed);
    }
    asio::dispatch(ws.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes), text]() mutable {
      self->out.emplace_back(std::move(bytes), text);
      self->wake.cancel();
    });
  }
  void cut() override {
    asio::dispatch(ws.get_executor(), [self = this->shared_from_this()] {
      self->closed = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws).close(ignored);
      self->wake.cancel();
    });
  }
  void cut_when_written() override {
    asio::dispatch(ws.get_executor(), [self = this->shared_from_this()] {
      if (self->out.empty()) {
        self->cut();
      } else {
        self->cut_when_empty = true;
      }
    });
  }
  std::size_t backlog() const override { return queued.load(std::memory_order_relaxed); }
  static Task<void> writer(std::shared_ptr<WsConn> self) {
    while (!self->closed) {
      if (self->out.empty()) {
        if (self->cut_when_empty) {
          self->cut();
          break;
        }
        self->wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await self->wake.async_wait(use_tuple);
        continue;
      }
      auto [bytes, text] = std::move(self->out.front());
      self->out.pop_front();
      self->queued.fetch_sub(1, std::memory_order_relaxed);
      self->ws.text(text);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(bytes), use_tuple);
      (void)n;
      if (ec) self->cut();
    }
  }

  // The socket's loop alone.
  Ws ws;
  asio::steady_timer wake;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> out;
  bool closed = false;
  bool cut_when_empty = false;
  // Sent and not yet taken by the writer, counted where send() is called.
  std::atomic<std::size_t> queued{0};
};

// An io_context whose services can be shut down before it is destroyed
// (see ~TestRelay).
class Loop : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
};

std::vector<std::uint8_t> frame_bytes(relay::RelayFrameKind kind, const PeerId& peer,
                                      std::vector<std::uint8_t> payload = {}) {
  relay::RelayFrame f;
  f.kind = kind;
  f.peer_id = peer;
  f.payload = std::move(payload);
  return relay::encode_relay_frame(f);
}

}  // namespace

// Two threads: the relay's (accepting, phones, floods, and where every
// frame is routed) and the link's, which only reads and writes the
// desktop's WebSocket. A relay forwards frames as fast as they come: on
// one thread with the phones, the link's writer took one frame a turn of
// a loop that 2,048 phones opening at once kept busy, and a phone's frame
// waited up to 215 ms in this relay's own queue behind the frames of the
// phones before it, a delay of the test relay in every figure taken
// through it.
struct TestRelay::Impl {
  explicit Impl(TestRelayOptions o) : options(std::move(o)), acceptor(ioc), backend(ioc) {}

  TestRelayOptions options;
  Loop ioc;
  Loop link_ioc;  // the desktop's socket, its reader and its writer
  tcp::acceptor acceptor;
  tcp::acceptor backend;  // wss: the ws relay behind the TLS front
  std::optional<ssl::context> tls;
  std::thread thread;
  std::thread link_thread;
  std::uint16_t port = 0;

  // Relay thread only.
  std::shared_ptr<Conn> desktop;
  std::map<PeerId, std::shared_ptr<Conn>> phones;
  std::uint64_t next_peer = 1;
  std::atomic<std::size_t> desktop_backlog_peak{0};  // written here, taken by the test
  std::atomic<bool> reading{true};  // the desktop's link is read (pour_data stops it)
  bool pouring = false;
  std::uint64_t pour_generation = 0;  // a pour ended and begun again is a new one
  // flood_opens' peers opened so far (serials 1 to this), and those the
  // desktop closed (the pour's apart).
  std::uint64_t flood_opened = 0;
  std::set<std::uint64_t> flood_closed;

  // Shared with the test thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int links = 0;
  int refused = 0;
  int ping_count = 0;
  bool flood_sent = true;
  bool flood_released = false;
  int flood_close_count = 0;
  long pour_open_count = 0;
  long pour_data_count = 0;
  std::vector<Clock::time_point> up_times;
  std::vector<Clock::time_point> accepted;
  std::vector<tcp::socket> held;  // mute: accepted and never answered
  std::vector<Clock::time_point> down_times;
  std::deque<relay::RelayFrame> frames;

  // time_desktop_turns: a phone's frame handed to the desktop (relay
  // thread) and the desktop's answer read (link thread).
  struct DesktopTurns {
    std::optional<Clock::time_point> sent;
    double slowest_ms = 0;
    int round_trips = 0;
  };
  std::mutex turns_mutex;
  std::map<PeerId, DesktopTurns> turns;
  void turn_sent(const PeerId& id) {
    std::lock_guard lock(turns_mutex);
    turns[id].sent = Clock::now();
  }
  void turn_answered(const PeerId& id) {
    std::lock_guard lock(turns_mutex);
    auto t = turns.find(id);
    if (t == turns.end() || !t->second.sent) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - *t->second.sent).count();
    t->second.sent.reset();
    t->second.slowest_ms = std::max(t->second.slowest_ms, ms);
    ++t->second.round_trips;
  }
  void turns_end(const PeerId& id) {
    std::lock_guard lock(turns_mutex);
    turns.erase(id);
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      update([&] { accepted.push_back(Clock::now()); });
      if (options.mute) {
        held.push_back(std::move(socket));
        continue;
      }
      if (tls) {
        asio::co_spawn(ioc, terminate_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
      }
    }
  }

  // wss: TLS ends here, and the plain bytes go on through a loopback
  // connection to the ws relay behind (`backend`), so WebSocket is compiled
  // for one stream type only. Either side's end ends the other: the
  // client's as an end of stream, the relay's as a cut socket, as if the
  // relay had cut the TLS connection itself.
  Task<void> terminate_tls(tcp::socket socket) {
    auto secure = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls);
    auto [hec] = co_await secure->async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    auto plain = std::make_shared<tcp::socket>(ioc);
    auto [cec] = co_await plain->async_connect(backend.local_endpoint(), use_tuple);
    if (cec) co_return;
    asio::co_spawn(ioc, relay_to_client(secure, plain), asio::detached);
    co_await pump(*secure, *plain);
    boost::system::error_code ignored;
    plain->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static Task<void> relay_to_client(std::shared_ptr<ssl::stream<tcp::socket>> secure,
                                     std::shared_ptr<tcp::socket> plain) {
    co_await pump(*plain, *secure);
    boost::system::error_code ignored;
    secure->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    secure->lowest_layer().close(ignored);
    plain->close(ignored);
  }

  // Copies bytes from `from` to `to` until either fails or ends.
  template <class From, class To>
  static Task<void> pump(From& from, To& to) {
    std::array<std::uint8_t, 16 * 1024> bytes;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(bytes), use_tuple);
      if (ec) co_return;
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(bytes.data(), n), use_tuple);
      (void)written;
      if (wec) co_return;
    }
  }

  // The ws relay behind the TLS front; its connections are the front's, not
  // new clients.
  Task<void> backend_loop() {
    for (;;) {
      auto [ec, socket] = co_await backend.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(tcp::socket stream) {
    // A relay forwards each frame as it comes: a frame held back by Nagle's
    // algorithm behind an unacknowledged one would be a delay of this
    // relay's own in every figure taken through it.
    boost::system::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    (void)n;
    if (ec) co_return;
    auto target = boost::urls::parse_origin_form(request.target());
    std::string path;
    std::optional<std::string> route;
    if (target) {
      path = std::string(target->path());
      for (auto param : target->params()) {
        if (param.key == "routeId") route = std::string(param.value);
      }
    }
    const bool is_desktop = path == "/v1/relay/desktop";
    const bool is_phone = path == "/v1/relay/phone";
    http::status refusal = http::status::ok;
    if ((!is_desktop && !is_phone) || route != options.route_id) {
      refusal = http::status::not_found;
    } else if (is_desktop && request[http::field::authorization] != "Bearer " + options.secret) {
      refusal = http::status::unauthorized;
    }
    if (refusal != http::status::ok) {
      update([&] { ++refused; });
      http::response<http::string_body> answer{refusal, request.version()};
      answer.body() = "refused";
      answer.prepare_payload();
      answer.keep_alive(false);
      (void)co_await http::async_write(stream, answer, use_tuple);
      co_return;
    }
    using Ws = websocket::stream<tcp::socket>;
    if (is_desktop) {
      // The desktop's socket moves to the link's loop before anything else
      // is done with it.
      tcp::socket on_link(link_ioc);
      boost::system::error_code moved;
      on_link.assign(stream.local_endpoint(ignored).protocol(), stream.release(ignored), moved);
      if (moved) co_return;
      stream = std::move(on_link);
    }
    Ws ws(std::move(stream));
    ws.read_message_max(1 << 20);
    if (is_desktop && options.whole_frames) ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    ws.binary(true);
    auto conn = std::make_shared<WsConn<Ws>>(std::move(ws));
    asio::co_spawn(conn->ws.get_executor(), WsConn<Ws>::writer(conn), asio::detached);
    if (is_desktop) {
      co_await run_desktop(conn);
    } else {
      co_await run_phone(conn);
    }
  }

  template <class Ws>
  Task<void> run_desktop(std::shared_ptr<WsConn<Ws>> conn) {
    if (desktop) desktop->cut();
    desktop = conn;
    conn->backlog_peak = &desktop_backlog_peak;
    update([&] {
      ++links;
      ping_count = 0;
      up_times.push_back(Clock::now());
    });
    if (options.silent) {
      asio::steady_timer forever(ioc, std::chrono::hours(24));
      co_await forever.async_wait(use_tuple);
      co_return;
    }
    co_await asio::co_spawn(link_ioc, read_desktop(conn), asio::use_awaitable);
    // Every frame the reader handed on was routed before this.
    if (desktop == conn) desktop.reset();
    for (auto& [id, phone] : phones) phone->cut();
    phones.clear();
    update([&] { down_times.push_back(Clock::now()); });
  }

  // The desktop's reader, on the link's loop: each frame is handed to the
  // relay's thread, in order.
  template <class Ws>
  Task<void> read_desktop(std::shared_ptr<WsConn<Ws>> conn) {
    conn->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) update([&] { ++ping_count; });
    });
    beast::flat_buffer buffer;
    asio::steady_timer unread(link_ioc);
    for (;;) {
      // Not reading: the desktop's frames stay in its socket until reading
      // resumes or the link is cut (a write of ours failing, or a newer
      // link).
      while (!reading && !conn->closed) {
        unread.expires_after(std::chrono::milliseconds(2));
        co_await unread.async_wait(use_tuple);
      }
      if (conn->closed) break;
      auto [ec, n] = co_await conn->ws.async_read(buffer, use_tuple);
      (void)n;
      if (ec) break;
      auto data = buffer.data();
      auto frame = relay::decode_relay_frame(
          std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (!frame) continue;
      if (options.time_desktop_turns && frame->kind == relay::RelayFrameKind::Data) turn_answered(frame->peer_id);
      asio::post(ioc, [this, frame = std::move(*frame)]() mutable { route(std::move(frame)); });
    }
    conn->cut();
  }

  // A frame from the desktop, on the relay's thread.
  void route(relay::RelayFrame frame) {
    auto phone = phones.find(frame.peer_id);
    if (phone != phones.end()) {
      if (frame.kind == relay::RelayFrameKind::Data) {
        phone->second->send(std::move(frame.payload), false);
      } else if (frame.kind == relay::RelayFrameKind::Close) {
        // The phone gets what the desktop sent before its Close.
        phone->second->cut_when_written();
        phones.erase(phone);
      }
    } else if (frame.peer_id[0] == kFloodMark) {
      if (frame.kind == relay::RelayFrameKind::Close) {
        update([&] { ++flood_close_count; });
        if (frame.peer_id[1] != kPourMark) flood_closed.insert(flood_serial(frame.peer_id));
      }
    } else if (options.record_frames) {
      update([&] { frames.push_back(std::move(frame)); });
    }
  }

  bool flood_released_now() const {
    std::lock_guard lock(mutex);
    return flood_released;
  }
  int flood_closes_now() const {
    std::lock_guard lock(mutex);
    return flood_close_count;
  }

  // Flood ids carry their own first byte, apart from the phones'.
  static constexpr std::uint8_t kPhoneMark = 0xA5;
  static constexpr std::uint8_t kFloodMark = 0xF1;

  // A peer's id: its mark, then its serial in the last eight bytes.
  static PeerId numbered_id(std::uint8_t mark, std::uint64_t serial) {
    PeerId id{};
    id[0] = mark;
    for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(serial >> (8 * i));
    return id;
  }
  static std::uint64_t flood_serial(const PeerId& id) {
    std::uint64_t serial = 0;
    for (int i = 8; i < 16; ++i) serial = serial << 8 | id[static_cast<std::size_t>(i)];
    return serial;
  }

  Task<void> flood(int count, int batch, bool drop, bool hold_last) {
    asio::steady_timer pause(ioc);
    std::uint64_t next = 1;
    flood_opened = 0;
    flood_closed.clear();
    for (int sent = 0; sent < count && desktop;) {
      const int n = std::min(batch, count - sent);
      // The last batch waits for the test's word, so that what the test
      // does meanwhile is known to happen while the flood goes on.
      while (hold_last && sent + n == count && desktop && !flood_released_now()) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
      }
      // The desktop's link may have gone while the last batch waited.
      if (!desktop) break;
      std::vector<PeerId> ids(static_cast<std::size_t>(n));
      for (PeerId& id : ids) {
        id = numbered_id(kFloodMark, next++);
        desktop->send(frame_bytes(relay::RelayFrameKind::Open, id), false);
      }
      flood_opened = next - 1;
      if (drop) {
        for (const PeerId& id : ids) desktop->send(frame_bytes(relay::RelayFrameKind::Close, id), false);
      }
      sent += n;
      // Paced by the desktop: the next batch once it has read all but one
      // batch of ours and answered all but two batches of peers (a Close
      // each, unless it dropped one: once no answer came for 500 ms the
      // flood goes on). Answers come in a steady stream while serve keeps
      // up; on a loaded machine one can take longer than 50 ms, and a
      // flood that went on after 50 ms ran ahead of serve by a batch each
      // time. A flood faster than this relay reads would leave
      // the desktop's frames, a phone's among them, waiting in the socket
      // behind thousands of the flood's Closes, a delay of this relay's own.
      int answers = flood_closes_now();
      auto last_answer = std::chrono::steady_clock::now();
      for (;;) {
        if (!desktop) break;
        const int now_answered = flood_closes_now();
        if (now_answered != answers) {
          answers = now_answered;
          last_answer = std::chrono::steady_clock::now();
        }
        const bool read = desktop->backlog() <= static_cast<std::size_t>(batch);
        const bool answered = sent - answers <= 2 * batch;
        const bool stalled = std::chrono::steady_clock::now() - last_answer >= std::chrono::milliseconds(500);
        if (read && (answered || stalled)) break;
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(use_tuple);
      }
    }
    while (desktop && desktop->backlog() > 0) {
      pause.expires_after(std::chrono::microseconds(200));
      co_await pause.async_wait(use_tuple);
    }
    update([&] { flood_sent = true; });
  }

  // The pour's peers are the flood's too (their Closes are counted as
  // such); their second byte keeps them apart from flood_opens' ids.
  static constexpr std::uint8_t kPourMark = 0x90;
  // Frames waiting to be written to the desktop past which the pour waits.
  static constexpr std::size_t kPourBacklog = 4;

  Task<void> pour(std::vector<std::uint8_t> first, int peers, int frames, std::size_t frame_size) {
    asio::steady_timer pause(ioc);
    std::uint64_t next = 1;
    const std::uint64_t generation = pour_generation;
    auto on = [&] { return pouring && pour_generation == generation; };
    while (on()) {
      const std::shared_ptr<Conn> link = desktop;
      if (!link) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      std::vector<PeerId> ids(static_cast<std::size_t>(peers));
      for (PeerId& id : ids) {
        id = numbered_id(kFloodMark, next++);
        id[1] = kPourMark;
        link->send(frame_bytes(relay::RelayFrameKind::Open, id), false);
      }
      for (const PeerId& id : ids) link->send(frame_bytes(relay::RelayFrameKind::Data, id, first), false);
      update([&] { pour_open_count += peers; });
      for (int round = 0; round < frames && on() && desktop == link; ++round) {
        for (const PeerId& id : ids) {
          while (on() && desktop == link && link->backlog() >= kPourBacklog) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(use_tuple);
          }
          if (!on() || desktop != link) break;
          link->send(frame_bytes(relay::RelayFrameKind::Data, id, std::vector<std::uint8_t>(frame_size, 0x5A)), false);
          update([&] { ++pour_data_count; });
        }
      }
    }
  }

  template <class Ws>
  Task<void> run_phone(std::shared_ptr<WsConn<Ws>> conn) {
    if (!desktop) {
      conn->cut();
      co_return;
    }
    const PeerId id = numbered_id(kPhoneMark, next_peer++);
    phones[id] = conn;
    desktop->send(frame_bytes(relay::RelayFrameKind::Open, id), false);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await conn->ws.async_read(buffer, use_tuple);
      (void)size;
      if (ec) break;
      auto data = buffer.data();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      std::vector<std::uint8_t> payload(p, p + data.size());
      buffer.consume(buffer.size());
      if (!desktop) continue;
      if (options.time_desktop_turns) turn_sent(id);
      desktop->send(frame_bytes(relay::RelayFrameKind::Data, id, std::move(payload)), false);
    }
    conn->cut();
    if (options.time_desktop_turns) turns_end(id);
    if (phones.erase(id) > 0 && desktop) desktop->send(frame_bytes(relay::RelayFrameKind::Close, id), false);
  }
};

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (!s.options.certificate_pem.empty()) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.options.certificate_pem));
    s.tls->use_private_key(asio::buffer(s.options.private_key_pem), ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  if (s.tls) {
    s.backend.open(at.protocol());
    s.backend.bind(at);
    s.backend.listen();
    asio::co_spawn(s.ioc, s.backend_loop(), asio::detached);
  }
  // Named, so that a benchmark can tell the relay's share of a processor;
  // the link's thread counts as the relay's.
  auto run = [](asio::io_context& ioc) {
    pthread_setname_np(pthread_self(), "test-relay");
    auto work = asio::make_work_guard(ioc);
    ioc.run();
  };
  s.thread = std::thread([&s, run] { run(s.ioc); });
  s.link_thread = std::thread([&s, run] { run(s.link_ioc); });
}

TestRelay::~TestRelay() {
  impl_->ioc.stop();
  impl_->link_ioc.stop();
  impl_->thread.join();
  impl_->link_thread.join();
  // Every handler of both loops goes while both stand: a coroutine of one
  // holds sockets of the other (the relay's frames hold the desktop's
  // connection), and destroying one loop's coroutines posts the
  // destruction of those that awaited them to the other's queue. Three
  // passes outlast that chain (a frame of the link's loop, the relay's
  // frame that awaited it, nothing after).
  for (int pass = 0; pass < 3; ++pass) {
    impl_->link_ioc.shutdown();
    impl_->ioc.shutdown();
  }
}

std::uint16_t TestRelay::port() const { return impl_->port; }
const TestRelayOptions& TestRelay::options() const { return impl_->options; }

std::string TestRelay::url(const std::string& host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

int TestRelay::desktop_links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links;
}
int TestRelay::refused_handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}
bool TestRelay::wait_for_desktop_links(int count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->links >= count; });
}
std::vector<TestRelay::Clock::time_point> TestRelay::link_up_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->up_times;
}
std::vector<TestRelay::Clock::time_point> TestRelay::link_down_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->down_times;
}
std::vector<TestRelay::Clock::time_point> TestRelay::accept_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}
int TestRelay::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ping_count;
}
bool TestRelay::wait_for_pings(int count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ping_count >= count; });
}
bool TestRelay::wait_for_link_down(int count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return static_cast<int>(impl_->down_times.size()) >= count; });
}

void TestRelay::send_to_desktop(std::vector<std::uint8_t> bytes, bool text) {
  asio::post(impl_->ioc, [s = impl_.get(), bytes = std::move(bytes), text]() mutable {
    if (s->desktop) s->desktop->send(std::move(bytes), text);
  });
}

void TestRelay::send_frame(relay::RelayFrameKind kind, const PeerId& peer, std::vector<std::uint8_t> payload) {
  send_to_desktop(frame_bytes(kind, peer, std::move(payload)));
}

std::optional<relay::RelayFrame> TestRelay::next_desktop_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  relay::RelayFrame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

void TestRelay::flood_opens(int count, int batch, bool drop, bool hold_last) {
  impl_->update([&] {
    impl_->flood_sent = false;
    impl_->flood_released = false;
  });
  asio::co_spawn(impl_->ioc, impl_->flood(count, std::max(batch, 1), drop, hold_last), asio::detached);
}

void TestRelay::release_flood() {
  impl_->update([&] { impl_->flood_released = true; });
}

bool TestRelay::wait_for_flood_sent(std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->flood_sent; });
}

int TestRelay::flood_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->flood_close_count;
}

void TestRelay::drop_flood_peers() {
  asio::post(impl_->ioc, [s = impl_.get()] {
    if (!s->desktop) return;
    for (std::uint64_t serial = 1; serial <= s->flood_opened; ++serial) {
      if (!s->flood_closed.contains(serial)) {
        s->desktop->send(frame_bytes(relay::RelayFrameKind::Close, Impl::numbered_id(Impl::kFloodMark, serial)), false);
      }
    }
  });
}

void TestRelay::pour_data(std::vector<std::uint8_t> first, int peers, int frames, std::size_t frame_size) {
  asio::post(impl_->ioc, [s = impl_.get(), first = std::move(first), peers, frames, frame_size]() mutable {
    if (s->pouring) return;
    s->reading = false;
    s->pouring = true;
    ++s->pour_generation;
    asio::co_spawn(s->ioc, s->pour(std::move(first), peers, frames, frame_size), asio::detached);
  });
}

void TestRelay::pour_ends() {
  asio::post(impl_->ioc, [s = impl_.get()] {
    s->pouring = false;
    s->reading = true;
  });
}

TestRelay::PourCounts TestRelay::pour_counts() const {
  std::lock_guard lock(impl_->mutex);
  return PourCounts{impl_->pour_open_count, impl_->pour_data_count};
}

std::size_t TestRelay::take_desktop_backlog_peak() { return impl_->desktop_backlog_peak.exchange(0); }

double TestRelay::take_slowest_desktop_turn_ms(int round_trips) {
  std::lock_guard lock(impl_->turns_mutex);
  double slowest = 0;
  for (auto& [id, t] : impl_->turns) {
    if (t.round_trips >= round_trips) slowest = std::max(slowest, t.slowest_ms);
    t.slowest_ms = 0;
    t.round_trips = 0;
  }
  return slowest;
}

void TestRelay::drop_desktop() {
  asio::post(impl_->ioc, [s = impl_.get()] {
    if (s->desktop) s->desktop->cut();
  });
}

}  // namespace dz::test
