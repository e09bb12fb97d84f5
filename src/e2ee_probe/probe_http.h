// The self-test's HTTP client: one fixed request text per fresh TCP
// connection ("Connection: close"), the whole answer read until the server
// closes, and only a "HTTP/1.1 200" status accepted. No HTTP library: the
// self-test checks the daemon's own door, not a client's tolerance of it.
//
// The requests carry no local token and no Origin header, so the self-test
// passes only against a daemon started without a token file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/socket_address.h"
#include "platform/task.h"

namespace dz::probe {

using Bytes = std::vector<std::uint8_t>;

/// "POST <path> HTTP/1.1", Host, Content-Type JSON, Content-Length,
/// Connection: close, the empty line, then the body as given.
std::string probe_post_request(const SocketAddress& address, std::string_view path, std::string_view body);
/// "GET <path> HTTP/1.1", Host, Connection: close, the empty line.
std::string probe_get_request(const SocketAddress& address, std::string_view path);

/// The body of a complete answer, or why it is refused: "invalid HTTP
/// response" (under 4 bytes, or no CR LF CR LF), the UTF-8 error of the
/// head, or "HTTP request failed: " + the status line when the head does
/// not begin with "HTTP/1.1 200". The body is returned as sent.
Result<Bytes, AnyError> probe_http_body(std::span<const std::uint8_t> response);

/// An answer's body as text, or the UTF-8 error at its first bad byte.
Result<std::string, AnyError> probe_utf8_text(std::span<const std::uint8_t> bytes);

/// Sends the request text on a new connection to `address` and reads the
/// answer to its end. Connection, write and read failures are the system's
/// errors. There is no time limit: the daemon under test is trusted to
/// answer (the encrypted channel has its own deadlines).
Task<Result<Bytes, AnyError>> probe_http_exchange(const SocketAddress& address, std::string request);

/// POST with a JSON body (possibly empty); the 200 answer's body.
Task<Result<Bytes, AnyError>> probe_http_post(const SocketAddress& address, std::string_view path,
                                              std::string_view body);
/// GET without a body; the 200 answer's body.
Task<Result<Bytes, AnyError>> probe_http_get(const SocketAddress& address, std::string_view path);

}  // namespace dz::probe
