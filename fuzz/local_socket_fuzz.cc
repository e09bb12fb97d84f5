// The phone endpoint's WebSocket reader under whatever a client on the
// port sends after its upgrade: the daemon's transport (accept_local_socket,
// then next_frame until the stream ends, as a peer session reads it) over
// one end of a socket pair, the fuzzer playing the client on the other.
// Input: byte 0 is the size of the client's writes (0: all in one), byte 1
// what the desktop does with each message it reads (bit 0: sends it back;
// bit 1: asks whether the phone is leaving, with no wait; bit 2: closes
// the session itself after the first message), the rest is the bytes the
// client sends: WebSocket frames (masked, as a client's must be) or
// anything else. Each input gets its own io_context, socket pair and
// transport, so nothing carries over to the next and the leak check stays
// on.
//
// Any outcome is fine except a crash, a sanitizer report, a read that does
// not end once the client has sent everything and shut its side, a message
// larger than the transport's limit, or a text message handed on as one.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include "e2ee_peer/local_socket_transport.h"
#include "e2ee_peer/local_socket_upgrade.h"
#include "hand_driven_peer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

// The upgrade request as the local API's session route hands it on.
http::request<http::empty_body> upgrade_request() {
  http::request<http::empty_body> req{http::verb::get, "/v1/e2ee/session", 11};
  req.set(http::field::host, "127.0.0.1:8790");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

struct Desktop {
  bool echo = false;
  bool ask_leaving = false;
  bool close_first = false;
  bool done = false;
  std::size_t messages = 0;

  dz::Task<void> serve(std::unique_ptr<dz::LocalSocketUpgrade> upgrade) {
    auto transport = co_await dz::accept_local_socket(std::move(upgrade));
    if (!transport) co_return;
    for (;;) {
      auto frame = co_await transport->next_frame();
      if (!frame) {
        // A text message is refused, never handed on.
        check(frame.error() != dz::PeerTransportError::Failed);
        break;
      }
      if (!frame->has_value()) break;
      ++messages;
      check((*frame)->size() <= dz::local_socket_message_limit());
      if (ask_leaving) (void)co_await transport->leaves_before(std::chrono::steady_clock::now());
      if (echo && !co_await transport->send_frame(std::move(**frame))) break;
      if (close_first) break;
    }
    (void)co_await transport->close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context io;
  dz::fuzz::HandDrivenPeer phone(io, fds[1]);
  Desktop desktop;
  desktop.echo = (data[1] & 1) != 0;
  desktop.ask_leaving = (data[1] & 2) != 0;
  desktop.close_first = (data[1] & 4) != 0;
  {
    // The transport takes any stream socket: the daemon's is TCP, this one
    // a socket pair, which reads and writes the same way.
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auto upgrade = std::make_unique<dz::LocalSocketUpgrade>();
    upgrade->stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    upgrade->request = upgrade_request();
    asio::co_spawn(io, desktop.serve(std::move(upgrade)), [&](std::exception_ptr e) {
      check(!e);
      desktop.done = true;
    });
  }
  phone.send(std::span(data + 2, size - 2), data[0]);
  phone.end_sending();
  phone.run_until(desktop.done);
  // The 101 answer went out first.
  check(phone.received().starts_with("HTTP/1.1 101"));
  // DZ_FUZZ_TRACE set: how far each input reached.
  if (std::getenv("DZ_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "fuzz: %zu messages read, %zu bytes sent back\n", desktop.messages, phone.received().size());
  }
  return 0;
}
