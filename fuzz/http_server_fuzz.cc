// The local API's HTTP server under whatever a local process sends on one
// connection: the server's own read loop (heads, bodies, chunked bodies,
// 100-continue, keep-alive and the bytes that follow a request, refusals
// and their lingering close, upgrades handing the connection over), bound
// on loopback with the fuzzer as the client. Input: byte 0 is the size of
// the client's writes (0: all in one), the rest is what the client sends
// before shutting its side. The service behind the server routes by path,
// as the daemon's does, to each way a request can go:
//   /refuse   answered from the head alone (403, the body never read);
//   /body     a handler that takes the body (echoes its size);
//   /nobody   a handler that does not take the body;
//   /upgrade  a takeover that echoes what the client sends until it ends
//             (with "?stream", a long-lived stream holding a place);
//   otherwise 404 from the head.
// The limits are lowered (2 KiB heads, 1 KiB bodies, one stream place) so
// that inputs of the fuzzer's sizes reach them. Each input gets its own
// io_context, server and connection; once the client is done and the
// server has closed, the server is shut down and drained, so nothing
// carries over to the next input and the leak check stays on.
//
// Any outcome is fine except a crash, a sanitizer report, a connection the
// server keeps after the client ended its side, a server that does not
// drain, or an answer that does not begin as HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "api/http_server.h"
#include "api/upgraded_stream.h"
#include "hand_driven_peer.h"
#include "platform/socket_address.h"
#include "platform/use_tuple.h"

namespace {

namespace asio = boost::asio;
using dz::api::HttpAdmission;
using dz::api::HttpHandler;
using dz::api::HttpRequest;
using dz::api::HttpResponse;
using dz::api::UpgradedStream;

// A failed check names its line (`__LINE__` at the call) before the
// abort: the checks share one abort in the optimised build, and a finding
// that does not repeat alone must still say which one failed.
void check(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "http_server_fuzz: check at line %d failed\n", line);
  std::abort();
}

// The takeover: a 101 answer, then whatever came with the request and
// after it, sent back, until the client ends its side.
dz::Task<void> echo_upgraded(std::unique_ptr<UpgradedStream> up, HttpRequest) {
  using dz::use_tuple;
  auto& socket = up->stream().socket();
  constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  auto [sec, sn] = co_await asio::async_write(socket, asio::buffer(kSwitching), use_tuple);
  (void)sn;
  if (sec) co_return;
  for (;;) {
    if (up->buffer().size() != 0) {
      auto [wec, wn] = co_await asio::async_write(socket, up->buffer().data(), use_tuple);
      if (wec) co_return;
      up->buffer().consume(wn);
    }
    auto [ec, n] = co_await socket.async_read_some(up->buffer().prepare(512), use_tuple);
    if (ec) co_return;
    up->buffer().commit(n);
  }
}

struct Service {
  HttpHandler body = [](HttpRequest r) -> dz::Task<HttpResponse> {
    co_return HttpResponse::text(200, std::to_string(r.body.size()));
  };
  HttpHandler upgrade = [](HttpRequest r) -> dz::Task<HttpResponse> {
    HttpResponse res;
    res.takeover = echo_upgraded;
    res.stream = r.query() == "stream";
    co_return res;
  };

  dz::api::HttpService make() {
    dz::api::HttpService service;
    service.admit = [this](const HttpRequest& head) -> HttpAdmission {
      const std::string_view path = head.path();
      if (path == "/refuse") return {HttpResponse::text(403, "refused"), nullptr, false};
      if (path == "/body") return {std::nullopt, &body, true};
      if (path == "/nobody") return {std::nullopt, &body, false};
      if (path == "/upgrade") return {std::nullopt, &upgrade, false};
      return {HttpResponse::text(404, "not found"), nullptr, false};
    };
    return service;
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, __LINE__);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connection before the server accepts.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    int error = errno;
    // libFuzzer's timer signal can interrupt the connect (seen as "connect:
    // Interrupted system call" in a campaign, an input that passed alone);
    // the kernel goes on connecting, and its end is awaited as a
    // non-blocking connect's is.
    if (error == EINTR) {
      pollfd writable{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&writable, 1, -1);
      } while (ready < 0 && errno == EINTR);
      socklen_t length = sizeof error;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) {
      std::fprintf(stderr, "http_server_fuzz: connect: %s\n", std::strerror(error));
      check(false, __LINE__);
    }
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  Service service;
  dz::api::HttpServerOptions options;
  options.header_limit = 2048;
  options.body_limit = 1024;
  options.max_streams = 1;
  auto bound = dz::api::HttpServer::bind(io.get_executor(), *dz::SocketAddress::parse("127.0.0.1:0"),
                                         service.make(), options);
  check(bound.ok(), __LINE__);
  std::shared_ptr<dz::api::HttpServer> server = std::move(*bound);
  bool stopped = false;
  asio::co_spawn(io, server->run(), [&](std::exception_ptr e) {
    check(!e, __LINE__);
    stopped = true;
  });
  {
    dz::fuzz::HandDrivenPeer client(io, connect_to(server->local_port()));
    client.send(std::span(data + 1, size - 1), data[0]);
    client.end_sending();
    client.run_until(client.closed_by_daemon());
    const std::string& got = client.received();
    check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "), __LINE__);
    // DZ_FUZZ_TRACE set: the status line of each answer, to see how far
    // an input reached.
    if (std::getenv("DZ_FUZZ_TRACE") != nullptr) {
      for (std::size_t at = 0; (at = got.find("HTTP/1.", at)) != std::string::npos; ++at) {
        std::fprintf(stderr, "fuzz: %s\n", got.substr(at, got.find('\r', at) - at).c_str());
      }
    }
  }
  server->begin_shutdown();
  bool drained = false;
  asio::co_spawn(io, server->wait_drained(std::chrono::milliseconds(10'000)), [&](std::exception_ptr e, bool all) {
    check(!e && all, __LINE__);
    drained = true;
  });
  dz::fuzz::HandDrivenPeer no_client(io, -1);
  no_client.run_until(drained);
  no_client.run_until(stopped);
  check(server->open_connections() == 0, __LINE__);
  return 0;
}
