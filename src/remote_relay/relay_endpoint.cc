#include "remote_relay/relay_endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace dz::remote_relay {

Result<RelayEndpoint, RelayConnectionError> parse_relay_endpoint(std::string_view desktop_url) {
  auto parsed = boost::urls::parse_uri(desktop_url);
  if (!parsed) return fail(RelayConnectionError::InvalidEndpoint);
  const boost::urls::url_view& u = *parsed;
  RelayEndpoint e;
  if (u.scheme() == "wss") {
    e.tls = true;
  } else if (u.scheme() != "ws") {
    return fail(RelayConnectionError::InvalidEndpoint);
  }
  std::string host(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('%') != std::string::npos) return fail(RelayConnectionError::InvalidEndpoint);
  e.host = std::move(host);
  e.port = u.has_port() ? std::string(u.port()) : (e.tls ? "443" : "80");
  if (e.port.empty()) return fail(RelayConnectionError::InvalidEndpoint);
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = std::string(u.encoded_path());
  // After a host the path is empty or starts with "/". Boost.URL 1.81 still
  // reads "ws://h:1.2/x" as host h, port 1 and the path ".2/x", which would
  // go out as a request line no relay serves.
  if (!e.target.empty() && e.target.front() != '/') return fail(RelayConnectionError::InvalidEndpoint);
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) {
    e.target += '?';
    e.target += u.encoded_query();
  }
  return e;
}

Result<std::string, RelayConnectionError> relay_authorization(std::string_view secret) {
  for (char c : secret) {
    const auto b = static_cast<unsigned char>(c);
    // Visible ASCII, space and tab are what a header value may hold.
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return fail(RelayConnectionError::InvalidSecret);
  }
  std::string value = "Bearer ";
  value += secret;
  return value;
}

}  // namespace dz::remote_relay
