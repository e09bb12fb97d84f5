/*
 * Converts between address text and a family, 16 address bytes and a port. Parsing splits off the
 * port at the bracket or the last colon, then leaves the address to inet_pton, so nothing here
 * consults a resolver. Formatting goes the other way through inet_ntop and puts the brackets back
 * for IPv6.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace dz {
namespace {

// Decimal digits only, leading zeros allowed (":08790" is port 8790).
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value small enough that the next multiplication cannot
    // wrap, however long the text: "65536" reaches 6553, then 65536, and is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  // The other 12 bytes stay zero, which the defaulted comparison relies on, as it compares all 16.
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  a.port_ = port;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // inet_pton wants a NUL-terminated string; addresses are short.
  constexpr std::size_t kMaxAddress = INET6_ADDRSTRLEN;
  char buf[kMaxAddress + 1];
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The bracket must be followed directly by a colon. In "[::1]:8790" it is at index 4, so the
    // host is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    auto port = parse_port(text.substr(close + 2));
    if (!port || host.empty() || host.size() > kMaxAddress) return std::nullopt;
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, buf, bytes.data()) != 1) return std::nullopt;
    return v6(bytes, *port);
  }
  // An unbracketed IPv6 address such as "::1:8790" splits into "::1" and 8790, then fails below
  // because only IPv4 is tried on this path.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port || host.empty() || host.size() > kMaxAddress) return std::nullopt;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  // glibc's inet_pton takes exactly four decimal octets and refuses leading
  // zeros, octal and hexadecimal forms, so "0x7f.1" or "127.1" never parse.
  std::array<std::uint8_t, 4> octets{};
  if (inet_pton(AF_INET, buf, octets.data()) != 1) return std::nullopt;
  return v4(octets, *port);
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN];
  int af = family_ == Family::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes_.data(), buf, sizeof buf) == nullptr) return std::string();
  return buf;
}

std::string SocketAddress::to_string() const {
  // Appended piece by piece: chained operator+ on strings trips a false
  // -Wrestrict in g++ 12 optimised builds.
  std::string out;
  // The 8 extra characters cover two brackets, the colon and a port of up to five digits.
  out.reserve(INET6_ADDRSTRLEN + 8);
  if (family_ == Family::V6) out.push_back('[');
  out += ip_string();
  if (family_ == Family::V6) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port_);
  return out;
}

}  // namespace dz
