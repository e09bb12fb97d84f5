/*
 * Wraps a blocking Boost.Beast WebSocket stream. The constructor opens the socket, sets its
 * options, connects to loopback and shakes hands; read, send and close then use that one stream
 * and leave their outcome in error_. Opening and connecting pass no error code, so a failure there
 * throws, while a refused handshake is found in error_.
 */
#include "api/ws_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace dz::test {

// The stream is built on ioc, so ioc must be declared first: members are destroyed in reverse
// order.
struct WsClient::Socket {
  Socket() : ws(ioc) {}
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::flat_buffer buffer;
};

WsClient::WsClient(std::uint16_t port, Options options) : socket_(std::make_unique<Socket>()) {
  auto& ws = socket_->ws;
  auto& socket = ws.next_layer();
  // Opened by hand because the receive buffer has to be set before connecting, when TCP settles
  // its window scaling.
  socket.open(boost::asio::ip::tcp::v4());
  if (options.receive_buffer) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(*options.receive_buffer));
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.read_timeout.count());
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The decorator runs while the handshake builds its request, so it must be set before that call.
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [headers = options.headers](boost::beast::websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  ws.read_message_max(0);  // the tests read large frames on purpose
  ws.handshake("127.0.0.1", options.target, error_);
}

WsClient::~WsClient() = default;

std::optional<std::string> WsClient::read() {
  // Beast appends to the buffer, so without this a message would come back with the previous one
  // in front.
  socket_->buffer.clear();
  socket_->ws.read(socket_->buffer, error_);
  if (error_) return std::nullopt;
  last_was_text_ = socket_->ws.got_text();
  return boost::beast::buffers_to_string(socket_->buffer.data());
}

void WsClient::send(const std::string& message, bool text) {
  socket_->ws.text(text);
  socket_->ws.write(boost::asio::buffer(message), error_);
}

void WsClient::close() { socket_->ws.close(boost::beast::websocket::close_code::normal, error_); }

}  // namespace dz::test
