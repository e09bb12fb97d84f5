// A loopback port for a daemon a test starts. Header-only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace dz::test {

/// Claims `port` for this test process until it ends, through a lock file
/// that every test process looks at: a port another test process chose
/// (its daemon perhaps not yet bound) is not chosen again. Free ports were
/// once chosen by two suites at the same moment, and one daemon's bind
/// failed. Without the lock directory the claim always succeeds.
inline bool claim_port(std::uint16_t port) {
  static std::mutex mu;
  static std::vector<int> held;  // kept open, and so locked, to the end
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) / "dz-test-ports";
  if (ec) return true;
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  return true;
}

/// A loopback port that was free a moment ago, for a daemon to bind next.
/// Chosen at random below the kernel's range of ephemeral ports: a port
/// from that range (what binding port 0 gives) may meanwhile become the
/// local end of any connection made on the machine, and the daemon's bind
/// then fails with "Address already in use". Claimed for this process
/// (claim_port), so that no other test process chooses it meanwhile.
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
    if (!ec && claim_port(port)) return port;
  }
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace dz::test
