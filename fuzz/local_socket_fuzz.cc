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
// Beside the crashes, sanitizer reports and reads that do not end once the
// client has sent everything and shut its side, the messages the transport
// hands on are held to what the client's bytes say, as a small reader of
// its own in this file (ReferenceReader) reads them: exactly the binary
// messages they frame, in order, each reassembled from its fragments and
// unmasked, up to the first thing that ends the connection (a close, a
// text message, a frame the protocol forbids, a message over the limit,
// the end of the bytes), and nothing after it. How the read ended is
// checked where that is certain: the end of the bytes between messages is
// an orderly end, and a forbidden frame or an oversized message a failure.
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
#include <optional>
#include <span>
#include <vector>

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

// The client's bytes as a WebSocket server must read them (RFC 6455, with
// no extension negotiated): what the transport should hand on, and where
// reading stops.
struct ReferenceReader {
  enum class End {
    Bytes,      // the bytes ended between frames, no message begun
    Truncated,  // the bytes ended inside a frame or a fragmented message
    Close,      // a Close frame
    Text,       // a text message, refused whatever it holds
    Forbidden,  // a frame the protocol forbids, or a message over the limit
  };
  std::vector<std::vector<std::uint8_t>> messages;
  End end = End::Bytes;

  ReferenceReader(std::span<const std::uint8_t> in, std::size_t limit) : end(read(in, limit)) {}

 private:
  End read(std::span<const std::uint8_t> in, std::size_t limit) {
    std::size_t at = 0;
    bool in_message = false;  // a binary message's first frame has come, not its last
    std::vector<std::uint8_t> message;
    auto ran_out = [&] { return at == in.size() && !in_message ? End::Bytes : End::Truncated; };
    for (;;) {
      if (in.size() - at < 2) return ran_out();
      const std::uint8_t b0 = in[at];
      const std::uint8_t b1 = in[at + 1];
      const bool fin = (b0 & 0x80) != 0;
      const bool reserved_bits = (b0 & 0x70) != 0;
      const std::uint8_t opcode = b0 & 0x0F;
      const bool masked = (b1 & 0x80) != 0;
      const std::uint8_t len7 = b1 & 0x7F;
      const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (in.size() - at < 2 + extended + (masked ? 4 : 0)) return ran_out();
      const bool data = opcode == 0x1 || opcode == 0x2;
      const bool continuation = opcode == 0x0;
      const bool control = opcode == 0x8 || opcode == 0x9 || opcode == 0xA;
      if (!data && !continuation && !control) return End::Forbidden;
      if (data && in_message) return End::Forbidden;
      if (continuation && !in_message) return End::Forbidden;
      if (control && (!fin || len7 > 125)) return End::Forbidden;
      // A client masks every frame; no extension was agreed that could
      // give the reserved bits a meaning.
      if (reserved_bits || !masked) return End::Forbidden;
      std::uint64_t length = len7;
      if (extended != 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | in[at + 2 + i];
        // Only the shortest form of a length is allowed.
        if (length < (extended == 2 ? 126u : 65536u)) return End::Forbidden;
      }
      if (opcode == 0x1) return End::Text;
      if (opcode == 0x2) message.clear();
      if (!control && length > limit - message.size()) return End::Forbidden;
      const std::size_t header = 2 + extended + 4;
      if (in.size() - at - header < length) {
        if (!control) in_message = true;
        return ran_out();
      }
      if (opcode == 0x8) return End::Close;
      if (!control) {
        const std::uint8_t* key = &in[at + 2 + extended];
        for (std::size_t i = 0; i < length; ++i) message.push_back(in[at + header + i] ^ key[i % 4]);
        in_message = !fin;
        if (fin) {
          messages.push_back(std::move(message));
          message.clear();
        }
      }
      at += header + static_cast<std::size_t>(length);
    }
  }
};

struct Desktop {
  bool echo = false;
  bool ask_leaving = false;
  bool close_first = false;
  bool done = false;
  std::vector<std::vector<std::uint8_t>> messages;  // as handed on
  // How next_frame ended the reading, when it did (the desktop may stop
  // first).
  std::optional<dz::Result<std::optional<std::vector<std::uint8_t>>, dz::PeerTransportError>> last;
  bool echo_failed = false;

  dz::Task<void> serve(std::unique_ptr<dz::LocalSocketUpgrade> upgrade) {
    auto transport = co_await dz::accept_local_socket(std::move(upgrade));
    if (!transport) co_return;
    for (;;) {
      auto frame = co_await transport->next_frame();
      if (!frame || !frame->has_value()) {
        last.emplace(std::move(frame));
        break;
      }
      messages.push_back(**frame);
      check((*frame)->size() <= dz::local_socket_message_limit());
      if (ask_leaving) (void)co_await transport->leaves_before(std::chrono::steady_clock::now());
      if (echo && !co_await transport->send_frame(std::move(**frame))) {
        echo_failed = true;
        break;
      }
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

  const ReferenceReader want(std::span(data + 2, size - 2), dz::local_socket_message_limit());
  // Every message handed on is the next one the bytes frame; the desktop
  // stops reading after its first when it closes first (or when an echo
  // fails), and reads all of them otherwise.
  check(desktop.messages.size() <= want.messages.size());
  for (std::size_t i = 0; i < desktop.messages.size(); ++i) check(desktop.messages[i] == want.messages[i]);
  const bool read_to_the_end = !desktop.echo_failed && !(desktop.close_first && !desktop.messages.empty());
  if (read_to_the_end) {
    check(desktop.messages.size() == want.messages.size());
    check(desktop.last.has_value());
    const auto& last = *desktop.last;
    if (want.end == ReferenceReader::End::Bytes) check(last.ok());
    if (want.end == ReferenceReader::End::Forbidden) {
      check(!last.ok() && last.error() == dz::PeerTransportError::Closed);
    }
  }
  // DZ_FUZZ_TRACE set: how far each input reached.
  if (std::getenv("DZ_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "fuzz: %zu messages read, %zu bytes sent back\n", desktop.messages.size(), phone.received().size());
  }
  return 0;
}
