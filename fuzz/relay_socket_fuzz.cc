// The relay link under whatever a relay sends: the daemon's plain WebSocket
// link (run_ws_link: resolve, connect, the WebSocket handshake, then the
// reader, writer and pinger over the peer map, with echo sessions for the
// peers it opens) to a relay on loopback that the fuzzer plays. The input's
// first byte picks the entry:
//   bit 7 clear: the link. Its low seven bits are the size of the relay's
//     writes (0: all in one); the rest is what the relay sends after its
//     101 answer (WebSocket frames, unmasked as a server's are, carrying
//     relay frames), then it shuts its side;
//   bit 7 set: the rest is a relay URL from the settings: the endpoint the
//     link would connect to, and the route secret's header.
// Each input gets its own io_context, listener, link and peers; the link
// ends when the relay's side does, and what its peers left is run to its
// end, so nothing carries over to the next input and the leak check stays
// on.
//
// Any outcome is fine except a crash, a sanitizer report, a link that does
// not end once the relay has shut its side, or an endpoint without a host,
// a port or a target.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "echo_session.h"
#include "hand_driven_peer.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/relay_link.h"
#include "secure_channel/relay_config.h"

namespace {

namespace asio = boost::asio;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_endpoint(std::string_view url) {
  auto endpoint = dz::remote_relay::parse_relay_endpoint(url);
  if (endpoint) {
    check(!endpoint->host.empty() && !endpoint->port.empty());
    check(endpoint->host.find('%') == std::string::npos);
    check(endpoint->target.starts_with("/"));
  }
  auto header = dz::remote_relay::relay_authorization(url);
  if (header) {
    for (char c : *header) check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
  }
  // What the settings accept is what the client's loop will connect to.
  auto valid = dz::relay::validate_relay_url(url);
  if (valid) {
    dz::relay::RelaySettings settings(*valid, "route", "secret");
    (void)dz::remote_relay::parse_relay_endpoint(settings.desktop_endpoint());
  }
}

// A listening socket on a free loopback port.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0);
    check(::listen(fd, 1) == 0);
    socklen_t len = sizeof at;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0);
    port = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Runs the context until `ready` gives a value; aborts when the context
// has nothing more to do first.
template <class Ready>
auto drive_until(asio::io_context& io, Ready ready) {
  for (;;) {
    if (auto got = ready()) return *got;
    io.restart();
    if (io.run_one_for(std::chrono::milliseconds(20)) == 0 && io.stopped()) std::abort();
  }
}

// The relay's side of the WebSocket handshake on the accepted connection:
// reads the link's request head and answers 101 with its key's accept.
void answer_upgrade(asio::io_context& io, int fd) {
  std::string head;
  drive_until(io, [&]() -> std::optional<bool> {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    check(n != 0);
    if (n > 0) head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) return true;
    return std::nullopt;
  });
  constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
  const std::size_t at = head.find(kKey);
  check(at != std::string::npos);
  const std::size_t end = head.find("\r\n", at);
  const std::string_view key = std::string_view(head).substr(at + kKey.size(), end - at - kKey.size());
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             std::string(accept.data(), accept.size()) + "\r\n\r\n";
  check(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    check_endpoint(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  asio::io_context io;
  Listener listener;
  dz::relay::RelaySettings settings("ws://127.0.0.1:" + std::to_string(listener.port), "route", "secret");
  auto endpoint = dz::remote_relay::parse_relay_endpoint(settings.desktop_endpoint());
  check(endpoint.ok());
  const dz::remote_relay::PeerSessionRunner run_session = dz::fuzz::echo_session;
  const dz::remote_relay::RelayTimers timers;
  const dz::remote_relay::RelayLimits limits;
  bool ended = false;
  dz::remote_relay::LinkEnd end;
  dz::remote_relay::LinkRequest request{settings, *endpoint, "Bearer secret", io.get_executor(), run_session, timers,
                                        limits};
  asio::co_spawn(io, dz::remote_relay::run_ws_link(std::move(request)),
                 [&](std::exception_ptr e, dz::remote_relay::LinkEnd why) {
                   check(!e);
                   end = why;
                   ended = true;
                 });
  const int fd = drive_until(io, [&]() -> std::optional<int> {
    const int got = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (got >= 0) return got;
    check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    return std::nullopt;
  });
  dz::fuzz::HandDrivenPeer relay(io, fd);
  answer_upgrade(io, fd);
  relay.send(std::span(data + 1, size - 1), data[0] & 0x7f);
  relay.end_sending();
  relay.run_until(ended);
  // The peers' sessions end with the link; what they left runs out here.
  relay.settle();
  check(settings.connected());
  // DZ_FUZZ_TRACE set: how each input's link ended.
  if (std::getenv("DZ_FUZZ_TRACE") != nullptr) {
    const std::string_view why = end ? dz::remote_relay::relay_connection_error_code(*end) : "closed";
    std::fprintf(stderr, "fuzz: link ended %.*s, %zu bytes sent to the relay\n", static_cast<int>(why.size()),
                 why.data(), relay.received().size());
  }
  return 0;
}
