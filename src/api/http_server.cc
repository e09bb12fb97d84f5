#include "api/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <unordered_map>

#include "api/upgraded_stream.h"
#include "platform/any_error.h"
#include "platform/log.h"

namespace dz::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string OsError::debug() const { return "Os(" + debug_quote(message) + ")"; }

namespace {

// What the server keeps of a connection. The socket belongs to the
// connection's coroutine; the entry only holds a weak reference, so a close
// posted to the strand after the coroutine ended finds nothing to close.
struct ConnEntry {
  asio::any_io_executor strand;
  std::weak_ptr<beast::tcp_stream> stream;
  bool busy = false;  // a request is being handled
};

class ServerImpl : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Executor ex, tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options)
      : ex_(std::move(ex)), acceptor_(std::move(acceptor)), handler_(std::move(handler)), options_(options) {}

  // Not a coroutine itself: the frame of accept_loop holds the server, so
  // the loop stays valid even when the caller drops its handle.
  Task<void> run() override { return accept_loop(shared_from_this()); }

  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->ex_), use_tuple);
      if (self->stopping_.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // A failed accept (out of descriptors, a reset handshake) must not
        // end the listener: pause briefly and continue.
        asio::steady_timer pause(self->ex_, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto strand = socket.get_executor();
      asio::co_spawn(strand, serve_connection(self, std::move(socket)), asio::detached);
    }
  }

  void begin_shutdown() override {
    stopping_.store(true);
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (!c.busy) close_on_strand(c);
    }
  }

  Task<bool> wait_drained(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (open_connections() == 0) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(use_tuple);
    }
  }

  void close_all() override {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) close_on_strand(c);
  }

  std::uint16_t local_port() const override { return port_; }

  std::size_t open_connections() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  void set_port(std::uint16_t p) { port_ = p; }

 private:
  static void close_on_strand(ConnEntry& c) {
    asio::post(c.strand, [weak = c.stream] {
      auto stream = weak.lock();
      if (!stream) return;
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    });
  }

  std::uint64_t register_conn(asio::any_io_executor strand, const std::shared_ptr<beast::tcp_stream>& stream) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    conns_.emplace(id, ConnEntry{std::move(strand), stream, false});
    return id;
  }

  void unregister_conn(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }

  // Marks the connection busy; false when shutdown already began (the
  // request is still answered, then the connection closes).
  void set_busy(std::uint64_t id, bool busy) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) it->second.busy = busy;
  }

  static HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = req.body();
    return out;
  }

  static http::response<http::string_body> to_beast(HttpResponse&& r, unsigned version, bool keep_alive,
                                                     bool head) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (auto& [k, v] : r.headers) res.insert(k, v);
    std::size_t size = r.body.size();
    if (!head) res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.content_length(size);
    return res;
  }

  static Task<void> serve_connection(std::shared_ptr<ServerImpl> self, tcp::socket socket) {
    auto stream_owner = std::make_shared<beast::tcp_stream>(std::move(socket));
    beast::tcp_stream& stream = *stream_owner;
    auto strand = stream.get_executor();
    std::uint64_t id = self->register_conn(strand, stream_owner);
    bool registered = true;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(self->options_.body_limit);
      parser.header_limit(static_cast<std::uint32_t>(self->options_.header_limit));
      stream.expires_after(self->options_.idle_timeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec) {
        if (ec == http::error::body_limit) {
          auto res = to_beast(HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"),
                              11, false, false);
          stream.expires_after(std::chrono::seconds(10));
          co_await http::async_write(stream, res, use_tuple);
        } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                   ec != beast::error::timeout && ec != asio::error::connection_reset &&
                   ec != asio::error::eof && ec != asio::error::bad_descriptor) {
          auto res = to_beast(HttpResponse::text(400, "Bad Request"), 11, false, false);
          stream.expires_after(std::chrono::seconds(10));
          co_await http::async_write(stream, res, use_tuple);
        }
        break;
      }
      self->set_busy(id, true);
      http::request<http::string_body> req = parser.release();
      bool head = req.method() == http::verb::head;
      bool keep_alive = req.keep_alive();
      HttpRequest request = to_request(req);
      HttpResponse response;
      try {
        response = co_await self->handler_(request);
      } catch (const std::exception& e) {
        // A handler must not throw; should one do so anyway, the client
        // gets a 500 and the daemon keeps serving.
        log::warn(log::kDaemon, "request handler failed", {log::field("error", std::string_view(e.what()))});
        response = HttpResponse::text(500, "Internal Server Error");
      }
      if (response.takeover) {
        auto takeover = std::move(response.takeover);
        if (!response.drain_with_server) {
          self->unregister_conn(id);
          registered = false;
        } else {
          self->set_busy(id, false);
        }
        stream.expires_never();
        auto upgraded = std::make_unique<UpgradedStream>(stream_owner, std::move(buffer));
        co_await takeover(std::move(upgraded), std::move(request));
        if (registered) self->unregister_conn(id);
        co_return;
      }
      if (self->stopping_.load()) keep_alive = false;
      auto res = to_beast(std::move(response), req.version(), keep_alive, head);
      stream.expires_after(std::chrono::seconds(30));
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      self->set_busy(id, false);
      if (wec || !keep_alive || self->stopping_.load()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    if (registered) self->unregister_conn(id);
  }

  Executor ex_;
  tcp::acceptor acceptor_;
  HttpHandler handler_;
  HttpServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, ConnEntry> conns_;
  std::uint64_t next_id_ = 1;
};

}  // namespace

Result<std::shared_ptr<HttpServer>, OsError> HttpServer::bind(Executor executor, const SocketAddress& address,
                                                              HttpHandler handler, HttpServerOptions options) {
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
  auto server = std::make_shared<ServerImpl>(executor, std::move(acceptor), std::move(handler), options);
  server->set_port(port);
  return std::shared_ptr<HttpServer>(std::move(server));
}

}  // namespace dz::api
