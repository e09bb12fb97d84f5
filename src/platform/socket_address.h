// SocketAddress: a numeric IP address and a port, as given on the command
// line ("127.0.0.1:8790", "[::1]:8790").
//
// Host names are never resolved: a bind or connect address is either
// numeric or refused, so that what the user typed is exactly what is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dz {

class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  /// Parses "a.b.c.d:port" (decimal octets without leading zeros) or
  /// "[ipv6]:port"; the port is 0 to 65535. nullopt for anything else,
  /// host names included.
  static std::optional<SocketAddress> parse(std::string_view text);

  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port);

  Family family() const { return family_; }
  /// Network-order address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::uint16_t port() const { return port_; }

  /// The address part alone: "127.0.0.1" or "::1" (no brackets).
  std::string ip_string() const;
  /// "127.0.0.1:8790" or "[::1]:8790".
  std::string to_string() const;
  std::string display() const { return to_string(); }
  std::string debug() const { return to_string(); }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
};

}  // namespace dz
