// A loopback port for a daemon a test starts. Header-only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <fstream>
#include <random>

namespace dz::test {

/// A loopback port that was free a moment ago, for a daemon to bind next.
/// Chosen at random below the kernel's range of ephemeral ports: a port
/// from that range (what binding port 0 gives) may meanwhile become the
/// local end of any connection made on the machine, and the daemon's bind
/// then fails with "Address already in use".
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low)) low = 32768;
  constexpr unsigned kFirst = 10000;
  if (low <= kFirst + 1000) low = 65536;  // an unusual range: any port will do
  std::mt19937 pick{std::random_device{}()};
  boost::asio::io_context ioc;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(kFirst + pick() % (low - kFirst));
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(ioc);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace dz::test
