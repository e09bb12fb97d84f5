// Helpers for end-to-end tests that run `diverez serve` inside an
// AgentWorld: a free loopback port, the daemon's environment, and reading
// a member of a JSON answer.
//
// Header-only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "control/json.h"
#include "test_support/agent_world.h"
#include "test_support/subprocess.h"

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

/// The world's environment for the daemon, with a key store of its own and
/// no executable lease.
inline RunOptions serve_run_options(const AgentWorld& world) {
  RunOptions options;
  for (const auto& [k, v] : world.env()) {
    if (v.empty()) {
      options.unset_env.push_back(k);
    } else {
      options.set_env.push_back(k + "=" + v);
    }
  }
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (world.root() / "keystore").string());
  options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
  return options;
}

/// A top-level member of a JSON object: a string's text, anything else as
/// compact JSON; empty when absent.
inline std::string json_text(const std::string& body, const std::string& key) {
  json::Reader r(body);
  auto v = r.read_value();
  if (!v || !v->as_object()) return {};
  auto it = v->as_object()->find(key);
  if (it == v->as_object()->end()) return {};
  if (const std::string* s = it->second.as_string()) return *s;
  std::string out;
  json::Writer(out).value(it->second);
  return out;
}

}  // namespace dz::test
