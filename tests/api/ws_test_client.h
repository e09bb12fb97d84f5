// A small blocking WebSocket client for tests that drive the real server
// over a loopback socket. Every read is bounded by a receive time-out on
// the socket, so a server that never answers fails the test instead of
// hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dz::test {

class WsClient {
 public:
  struct Options {
    std::string target = "/v1/events";
    std::vector<std::pair<std::string, std::string>> headers;
    /// A small receive buffer makes the server's sends stall sooner when
    /// the test stops reading.
    std::optional<int> receive_buffer;
    std::chrono::seconds read_timeout{20};
  };

  WsClient(std::uint16_t port, Options options) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    if (options.receive_buffer) {
      socket.set_option(boost::asio::socket_base::receive_buffer_size(*options.receive_buffer));
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.read_timeout.count());
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [headers = options.headers](boost::beast::websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    ws_.read_message_max(0);  // the tests read large frames on purpose
    ws_.handshake("127.0.0.1", options.target, error_);
  }

  /// The handshake's outcome.
  const boost::system::error_code& error() const { return error_; }

  /// The next message's text, or nullopt with `error()` set.
  std::optional<std::string> read() {
    buffer_.clear();
    ws_.read(buffer_, error_);
    if (error_) return std::nullopt;
    last_was_text_ = ws_.got_text();
    return boost::beast::buffers_to_string(buffer_.data());
  }
  bool last_was_text() const { return last_was_text_; }

  void send(const std::string& message, bool text = true) {
    ws_.text(text);
    ws_.write(boost::asio::buffer(message), error_);
  }
  void close() { ws_.close(boost::beast::websocket::close_code::normal, error_); }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code error_;
  bool last_was_text_ = false;
};

}  // namespace dz::test
