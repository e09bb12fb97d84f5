// A desktop that follows a script, for testing the self-test's phone-side
// operations against exact message orders: a WebSocket server on a loopback
// port of its own that takes one phone, answers the pairing handshake with
// a key of its own, then runs the script on its thread with the opened
// session. The script reads what the phone sends and sends what it wants,
// in the order it wants. After the script, the server keeps the connection
// until the phone drops it, so a phone never sees a close it did not cause.
//
// The phone runs on `phone()`, a coroutine on a strand of a runtime of the
// fixture's own, waited with a limit.
//
// Header-only; the test binary links dz_e2ee_probe_client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/control_envelope.h"
#include "e2ee_probe/probe_session.h"
#include "platform/runtime.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "secure_channel/static_keypair.h"

namespace dz::test {

/// The desktop's side of one paired connection, used by the script.
class DesktopSide {
 public:
  using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  DesktopSide(Socket& ws, E2eeSession& session) : ws_(ws), session_(session) {}

  /// The next control message from the phone; fails the test and returns
  /// none when the connection ends or the message does not open.
  std::optional<control::ControlEnvelope> receive() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      ADD_FAILURE() << "the phone went away: " << ec.message();
      return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto opened = open_control_envelope(session_, std::span<const std::uint8_t>(data, buffer.size()));
    if (!opened) {
      ADD_FAILURE() << "unreadable message: " << opened.error().display();
      return std::nullopt;
    }
    return std::move(*opened);
  }

  /// The next message's body as an `M`, or none (the test fails).
  template <class M>
  std::optional<M> receive_as() {
    auto e = receive();
    if (!e) return std::nullopt;
    if (const M* m = std::get_if<M>(&e->body)) return *m;
    ADD_FAILURE() << "unexpected message type " << control::message_type_name(control::message_type(e->body));
    return std::nullopt;
  }

  /// A text message, which no desktop sends on this channel.
  void send_text(std::string_view text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text.data(), text.size()), ec);
    ws_.binary(true);
    if (ec) ADD_FAILURE() << "send failed: " << ec.message();
  }

  void ping() {
    boost::system::error_code ec;
    ws_.ping({}, ec);
    if (ec) ADD_FAILURE() << "ping failed: " << ec.message();
  }

  /// A Close frame (code 1000), without waiting for the phone's answer; a
  /// phone that has gone already is no failure.
  void close() {
    static constexpr std::uint8_t kClose[] = {0x88, 0x02, 0x03, 0xe8};
    boost::system::error_code ignored;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(kClose), ignored);
  }

  /// Ends the TCP connection without a Close frame.
  void drop() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  /// The bytes the phone sends, beneath the WebSocket layer, until the
  /// connection ends.
  std::vector<std::uint8_t> raw_rest() {
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[512];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = ws_.next_layer().read_some(boost::asio::buffer(chunk), ec);
      out.insert(out.end(), chunk, chunk + n);
      if (ec) return out;
    }
  }

  /// Reads what the phone sends next, as "binary", "text", "close" or
  /// "end" (the connection ended without a Close); `pongs` counts the
  /// pongs read on the way.
  std::string next_kind(int* pongs) {
    ws_.control_callback([pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++*pongs;
    });
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    ws_.control_callback();
    if (ec == boost::beast::websocket::error::closed) return "close";
    if (ec) return "end";
    return ws_.got_text() ? "text" : "binary";
  }

  /// Sends what a slow desktop answers after the phone may have given up:
  /// a phone that has gone is no failure.
  void send_late(control::ControlMessage message) {
    auto sealed = seal_control_envelope(session_, control::new_control_envelope(std::move(message)));
    boost::system::error_code ignored;
    if (sealed) ws_.write(boost::asio::buffer(*sealed), ignored);
  }

  void send(control::ControlMessage message) {
    auto sealed = seal_control_envelope(session_, control::new_control_envelope(std::move(message)));
    if (!sealed) {
      ADD_FAILURE() << sealed.error().display();
      return;
    }
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(*sealed), ec);
    if (ec) ADD_FAILURE() << "send failed: " << ec.message();
  }

 private:
  Socket& ws_;
  E2eeSession& session_;
};

class ScriptedDesktop {
 public:
  using Script = std::function<void(DesktopSide&)>;

  explicit ScriptedDesktop(Script script)
      : acceptor_(server_io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        desktop_key_(*generate_static_keypair()),
        phone_key_(*generate_static_keypair()) {
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~ScriptedDesktop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  ScriptedDesktop(const ScriptedDesktop&) = delete;
  ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

  /// Connects a phone, runs `body` with its session, and drops the session.
  template <class T>
  T phone(std::function<Task<T>(probe::ProbeSession&)> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto strand = boost::asio::make_strand(runtime_.executor());
    auto done = boost::asio::co_spawn(strand, run(std::move(body)), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "phone did not finish";
      std::abort();
    }
    return done.get();
  }

 private:
  template <class T>
  Task<T> run(std::function<Task<T>(probe::ProbeSession&)> body) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/e2ee/session";
    PairingClientHello hello = probe::client_hello_with_ticket("scripted phone", "ticket-for-the-scripted-desktop");
    auto session = co_await probe::connect_probe_session(url, "route", desktop_key_.public_key(), hello, phone_key_);
    drop_pairing_client_hello(hello);
    if (!session) {
      ADD_FAILURE() << session.error().display();
      std::abort();
    }
    co_return co_await body(*session);
  }

  void serve(const Script& script) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(server_io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    DesktopSide::Socket ws(std::move(socket));
    ws.accept(ec);
    if (ec) return ADD_FAILURE() << "upgrade: " << ec.message();
    ws.binary(true);
    auto read = [&](std::vector<std::uint8_t>& out) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer, ec);
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      out.assign(data, data + buffer.size());
      return !ec;
    };
    std::vector<std::uint8_t> m1, m3;
    if (!read(m1)) return ADD_FAILURE() << "message 1: " << ec.message();
    auto responder = new_pairing_responder(desktop_key_);
    if (!responder) return ADD_FAILURE() << responder.error().display();
    auto m2 = answer_phone_prologue(*responder, m1);
    if (!m2) return ADD_FAILURE() << m2.error().display();
    ws.write(boost::asio::buffer(*m2), ec);
    if (ec || !read(m3)) return ADD_FAILURE() << "message 3: " << ec.message();
    auto done = complete_desktop_handshake(std::move(*responder), m3);
    if (!done) return ADD_FAILURE() << done.error().display();
    DesktopSide side(ws, done->session);
    script(side);
    // Keep the connection until the phone drops it.
    boost::beast::flat_buffer rest;
    while (!ec) ws.read(rest, ec);
  }

  boost::asio::io_context server_io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  StaticKeypair desktop_key_;
  StaticKeypair phone_key_;
  std::thread thread_;
  Runtime runtime_{1};
};

}  // namespace dz::test
