#include "api/http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "control/json.h"

namespace dz::test {

std::string json_path_text(const std::string& body, std::initializer_list<const char*> path) {
  json::Reader r(body);
  auto v = r.read_value();
  if (!v) return {};
  const json::Value* at = &*v;
  for (const char* key : path) {
    const auto* o = at->as_object();
    if (!o || !o->count(key)) return {};
    at = &o->at(key);
  }
  // A string comes back without quotes, so {"a":"1"} and {"a":1} both give 1 for the path {"a"}.
  if (const std::string* s = at->as_string()) return *s;
  std::string out;
  json::Writer(out).value(*at);
  return out;
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return {};
}

struct HttpClient::Connection {
  explicit Connection(std::uint16_t port) : stream(ioc) {
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // Declared before `stream`, which is constructed from it and must be destroyed first.
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream;
  // Bytes read past the end of one reply stay here for the next read, so the buffer belongs to the
  // connection and not to a single request.
  boost::beast::flat_buffer buffer;
};

HttpClient::HttpClient(std::uint16_t port) : connection_(std::make_unique<Connection>(port)) {}
HttpClient::~HttpClient() = default;

HttpReply HttpClient::request(const std::string& method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool host_given = false;
  for (auto& [k, v] : headers) {
    if (boost::beast::iequals(k, "host")) {
      host_given = true;
      // host_given is already set, so skipping the insert leaves the request with no Host at all
      // instead of the default one.
      if (v.empty()) continue;
    }
    req.insert(k, v);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1");
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.body() = body;
  req.prepare_payload();
  http::write(connection_->stream, req);
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a Content-Length with no body after it; without the skip, the
  // read would wait for bytes that never come.
  parser.skip(method == "HEAD");
  parser.body_limit(64 * 1024 * 1024);
  http::read(connection_->stream, connection_->buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace dz::test
