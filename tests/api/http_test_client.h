// A small blocking HTTP/1.1 client for tests that drive the real server
// over a loopback socket. Compiled once in http_test_client.cc
// (dz_test_http).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dz::test {

/// The member of a JSON answer at `path` (object keys, outermost first): a
/// string's text, anything else as compact JSON; empty when absent.
std::string json_path_text(const std::string& body, std::initializer_list<const char*> path);

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of the first header named `name` (any case); empty when none.
  std::string header(const std::string& name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request on the kept-alive connection. `headers` replace the
  /// defaults (Host 127.0.0.1 is added unless given; pass {"host", ""} as
  /// the first entry to send no Host at all).
  HttpReply request(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "");

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace dz::test
