// A small blocking WebSocket client for tests that drive the real server
// over a loopback socket. Every read is bounded by a receive time-out on
// the socket, so a server that never answers fails the test instead of
// hanging it. Compiled once in ws_test_client.cc (dz_test_http).
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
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

  WsClient(std::uint16_t port, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// The handshake's outcome.
  const boost::system::error_code& error() const { return error_; }

  /// The next message's text, or nullopt with `error()` set.
  std::optional<std::string> read();
  bool last_was_text() const { return last_was_text_; }

  void send(const std::string& message, bool text = true);
  void close();

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  boost::system::error_code error_;
  bool last_was_text_ = false;
};

}  // namespace dz::test
