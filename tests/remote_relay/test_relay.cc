#include "remote_relay/test_relay.h"

#include "platform/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One accepted WebSocket, written by its own writer coroutine in order.
struct Conn {
  virtual ~Conn() = default;
  virtual void send(std::vector<std::uint8_t> bytes, bool text) = 0;
  virtual void cut() = 0;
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
    out.emplace_back(std::move(bytes), text);
    if (backlog_peak && out.size() > backlog_peak->load(std::memory_order_relaxed)) {
      backlog_peak->store(out.size(), std::memory_order_relaxed);
    }
    wake.cancel();
  }
  void cut() override {
    closed = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
    wake.cancel();
  }
  std::size_t backlog() const override { return out.size(); }
  static Task<void> writer(std::shared_ptr<WsConn> self) {
    while (!self->closed) {
      if (self->out.empty()) {
        self->wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await self->wake.async_wait(use_tuple);
        continue;
      }
      auto [bytes, text] = std::move(self->out.front());
      self->out.pop_front();
      self->ws.text(text);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(bytes), use_tuple);
      (void)n;
      if (ec) self->cut();
    }
  }

  Ws ws;
  asio::steady_timer wake;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> out;
  bool closed = false;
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

struct TestRelay::Impl {
  explicit Impl(TestRelayOptions o) : options(std::move(o)), acceptor(ioc), backend(ioc) {}

  TestRelayOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  tcp::acceptor backend;  // wss: the ws relay behind the TLS front
  std::optional<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  // Relay thread only.
  std::shared_ptr<Conn> desktop;
  std::map<PeerId, std::shared_ptr<Conn>> phones;
  std::uint64_t next_peer = 1;
  std::atomic<std::size_t> desktop_backlog_peak{0};  // written here, taken by the test
  bool reading = true;  // the desktop's link is read (pour_data stops it)
  bool pouring = false;
  std::uint64_t pour_generation = 0;  // a pour ended and begun again is a new one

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
    Ws ws(std::move(stream));
    ws.read_message_max(1 << 20);
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    ws.binary(true);
    auto conn = std::make_shared<WsConn<Ws>>(std::move(ws));
    asio::co_spawn(ioc, WsConn<Ws>::writer(conn), asio::detached);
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
    conn->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) update([&] { ++ping_count; });
    });
    beast::flat_buffer buffer;
    asio::steady_timer unread(ioc);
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
      auto phone = phones.find(frame->peer_id);
      if (phone != phones.end()) {
        if (frame->kind == relay::RelayFrameKind::Data) {
          phone->second->send(std::move(frame->payload), false);
        } else if (frame->kind == relay::RelayFrameKind::Close) {
          phone->second->cut();
          phones.erase(phone);
        }
      } else if (frame->peer_id[0] == kFloodMark) {
        if (frame->kind == relay::RelayFrameKind::Close) update([&] { ++flood_close_count; });
      } else if (options.record_frames) {
        update([&] { frames.push_back(std::move(*frame)); });
      }
    }
    conn->cut();
    if (desktop == conn) desktop.reset();
    for (auto& [id, phone] : phones) phone->cut();
    phones.clear();
    update([&] { down_times.push_back(Clock::now()); });
  }

  bool flood_released_now() const {
    std::lock_guard lock(mutex);
    return flood_released;
  }
  int flood_closes_now() const {
    std::lock_guard lock(mutex);
    return flood_close_count;
  }

  // Flood ids carry their own first byte (phones get 0xA5).
  static constexpr std::uint8_t kFloodMark = 0xF1;

  Task<void> flood(int count, int batch, bool drop, bool hold_last) {
    asio::steady_timer pause(ioc);
    std::uint64_t next = 1;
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
        id.fill(0);
        id[0] = kFloodMark;
        const std::uint64_t serial = next++;
        for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(serial >> (8 * i));
        desktop->send(frame_bytes(relay::RelayFrameKind::Open, id), false);
      }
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
        id.fill(0);
        id[0] = kFloodMark;
        id[1] = kPourMark;
        const std::uint64_t serial = next++;
        for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(serial >> (8 * i));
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
    PeerId id{};
    std::uint64_t n = next_peer++;
    for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    id[0] = 0xA5;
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
      if (desktop) desktop->send(frame_bytes(relay::RelayFrameKind::Data, id, std::move(payload)), false);
    }
    conn->cut();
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
  s.thread = std::thread([&s] {
    // Named, so that a benchmark can tell the relay's share of a processor.
    pthread_setname_np(pthread_self(), "test-relay");
    s.ioc.run();
  });
}

TestRelay::~TestRelay() {
  impl_->ioc.stop();
  impl_->thread.join();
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

void TestRelay::drop_desktop() {
  asio::post(impl_->ioc, [s = impl_.get()] {
    if (s->desktop) s->desktop->cut();
  });
}

}  // namespace dz::test
