/*
 * Builds HTTP/1.1 requests as text, sends each over a fresh TCP connection and cuts the body out
 * of the answer. probe_http_post and probe_http_get only choose the request text;
 * probe_http_exchange does the network work and hands the collected bytes to probe_http_body. The
 * end of an answer is the server closing the connection, so the "Connection: close" header in both
 * requests is essential: without it the read loop could wait on an open connection. Content-Length
 * in the answer is not consulted.
 */
#include "e2ee_probe/probe_http.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control/unicode_text.h"
#include "platform/use_tuple.h"

namespace dz::probe {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

AnyError io_error(const boost::system::error_code& ec) {
  return AnyError(ec.message(), "Os { code: " + std::to_string(ec.value()) + ", message: " +
                                    debug_quote(ec.message()) + " }");
}

// How many leading bytes of `s` are well-formed UTF-8.
std::size_t utf8_valid_up_to(std::string_view s) {
  // `i` moves only past complete, well-formed sequences. For the bytes 'a', 'b', 0xFF it stops at
  // 2, and a result equal to the size means the whole text is valid.
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = next_utf8(s, i);
    if (step.cp < 0) return i;
    i += step.len;
  }
  return i;
}

// The error of a text that is not UTF-8: where its well-formed part ends.
AnyError utf8_error(std::size_t valid) {
  const std::string what = "invalid utf-8 sequence of 1 bytes from index " + std::to_string(valid);
  return AnyError(what, "Utf8Error { valid_up_to: " + std::to_string(valid) + ", error_len: Some(1) }");
}

}  // namespace

Result<std::string, AnyError> probe_utf8_text(std::span<const std::uint8_t> bytes) {
  // The bytes are copied before the check, so the returned text does not depend on the caller's
  // buffer.
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const std::size_t valid = utf8_valid_up_to(text); valid != text.size()) return fail(utf8_error(valid));
  return text;
}

std::string probe_post_request(const SocketAddress& address, std::string_view path, std::string_view body) {
  std::string r;
  r.reserve(128 + path.size() + body.size());
  r.append("POST ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(address.to_string()).append("\r\n");
  r.append("Content-Type: application/json\r\n");
  // The length is in bytes, not characters, and is sent as 0 for an empty body.
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("Connection: close\r\n\r\n");
  r.append(body);
  return r;
}

std::string probe_get_request(const SocketAddress& address, std::string_view path) {
  std::string r;
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(address.to_string()).append("\r\n");
  r.append("Connection: close\r\n\r\n");
  return r;
}

Result<Bytes, AnyError> probe_http_body(std::span<const std::uint8_t> response) {
  const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  if (text.size() < 4) return fail(AnyError::message("invalid HTTP response"));
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(AnyError::message("invalid HTTP response"));
  const std::string_view head = text.substr(0, end);
  // Only the head must be UTF-8. The body may hold any bytes; a caller wanting text passes it to
  // probe_utf8_text.
  if (const std::size_t valid = utf8_valid_up_to(head); valid != head.size()) return fail(utf8_error(valid));
  if (head.size() < 12 || head.substr(0, 12) != "HTTP/1.1 200") {
    // A head made of the status line alone has no line feed, so find gives npos and min limits it
    // to the head's size. With "HTTP/1.1 404 Not Found" and a header after it, the line feed is at
    // 23; the cut leaves 23 characters, and removing the carriage return leaves 22.
    std::string_view line = head.substr(0, std::min(head.find('\n'), head.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return fail(AnyError::message("HTTP request failed: " + std::string(line)));
  }
  // The search matched four bytes at `end`, so `end + 4` is at most the size. After a head of just
  // "HTTP/1.1 200 OK" (15 bytes) the body starts at 19, and it may be empty.
  return Bytes(response.begin() + static_cast<std::ptrdiff_t>(end + 4), response.end());
}

Task<Result<Bytes, AnyError>> probe_http_exchange(const SocketAddress& address, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Only a numeric address is parsed here; no host name is looked up.
  const auto ip = asio::ip::make_address(address.ip_string(), ec);
  if (ec) co_return fail(io_error(ec));
  tcp::socket socket(executor);
  if (auto [cec] = co_await socket.async_connect(tcp::endpoint(ip, address.port()), use_tuple); cec) {
    co_return fail(io_error(cec));
  }
  // async_write continues until the whole request is sent or an error occurs. `request` is taken
  // by value, so the buffer stays alive in the coroutine while the write is suspended.
  if (auto [wec, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple); wec) {
    (void)n;
    co_return fail(io_error(wec));
  }
  Bytes response;
  std::uint8_t chunk[16384];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // The bytes are kept before the error is examined, so none that came along with the end of the
    // stream are lost. With `n` at 0 nothing is added.
    response.insert(response.end(), chunk, chunk + n);
    // End of file is the normal finish; any other error discards what was collected.
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(io_error(rec));
  }
  co_return probe_http_body(response);
}

Task<Result<Bytes, AnyError>> probe_http_post(const SocketAddress& address, std::string_view path,
                                              std::string_view body) {
  co_return co_await probe_http_exchange(address, probe_post_request(address, path, body));
}

Task<Result<Bytes, AnyError>> probe_http_get(const SocketAddress& address, std::string_view path) {
  co_return co_await probe_http_exchange(address, probe_get_request(address, path));
}

}  // namespace dz::probe
