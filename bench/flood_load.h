// What the flood benchmarks share: the processors they were given and
// pinning threads to some of them, the daemon's processor time and memory
// read from /proc, the health probe's answer time, an admitted phone's
// heartbeats, a new phone's pairing time, a WebSocket upgrade, and a thread
// of its own running a flood's coroutines.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_test_client.h"
#include "platform/task.h"
#include "serve_phone.h"
#include "test_support/run_task.h"

namespace dz::bench {

namespace flood_asio = boost::asio;
namespace flood_ws = boost::beast::websocket;
using FloodSocket = flood_ws::stream<flood_asio::ip::tcp::socket>;

// The processors the benchmark was given, read before any thread is pinned.
inline std::vector<int> read_own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

inline const std::vector<int>& own_processors() {
  static const std::vector<int> cpus = read_own_processors();
  return cpus;
}

inline void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// A process's user and system time so far, in seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's anonymous resident memory (what it allocated) in KiB.
inline long rss_anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The health probe's answer time in milliseconds; a huge figure when it
// was not answered 200.
inline double health_probe_ms(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = dz::test::HttpClient(port).request("GET", "/api/health-probe");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply.status == 200 ? ms : 1e9;
}

inline Task<void> pause(std::chrono::microseconds d) {
  flood_asio::steady_timer t(co_await flood_asio::this_coro::executor, d);
  (void)co_await t.async_wait(flood_asio::as_tuple(flood_asio::use_awaitable));
}

// A WebSocket upgrade of `target` on loopback, binary; nullopt when the
// connection or the upgrade was refused.
inline Task<std::optional<FloodSocket>> upgrade(std::uint16_t port, std::string target) {
  constexpr auto use_tuple = flood_asio::as_tuple(flood_asio::use_awaitable);
  FloodSocket ws(co_await flood_asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(
      flood_asio::ip::tcp::endpoint(flood_asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return std::nullopt;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, use_tuple);
  if (hec) co_return std::nullopt;
  ws.binary(true);
  co_return std::move(ws);
}

// Heartbeats of an admitted phone one after another, 5 ms apart, for
// `span`: each round trip in milliseconds. The phone's socket lives on the
// shared context: its heartbeats run there, on one thread at a time.
inline void heartbeats(dz::probe::ProbeSession& phone, std::chrono::milliseconds span, std::vector<double>& out) {
  auto beat = [&]() -> Task<void> {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      double us = co_await heartbeat_round_trip(phone);
      if (us < 0) co_return;
      out.push_back(us / 1000.0);
      co_await pause(std::chrono::milliseconds(5));
    }
  };
  dz::test::run_task(dz::test::shared_io_context(), beat(), span + std::chrono::seconds(60));
}

// Pairs a new phone, reconnecting 100 ms after each refusal when `retry`
// (as a real client does): milliseconds from the first attempt, or a huge
// figure when it never did.
inline double pairing_ms(Daemon& daemon, bool retry) {
  using Clock = std::chrono::steady_clock;
  flood_asio::io_context ioc;
  // A refused handshake leaves the ticket unused: the phone tries it again.
  const std::string ticket = daemon.new_ticket();
  const auto start = Clock::now();
  do {
    Daemon::Phone phone = dz::test::run_task(ioc, daemon.pair_phone("New phone", ticket), std::chrono::seconds(30));
    if (!phone.credential.empty()) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (retry) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (retry && Clock::now() - start < std::chrono::seconds(30));
  return 1e9;
}

// What the clients of a flood run measure while it stands (measure_flood).
struct FloodClients {
  std::vector<int> cpus;  // the clients' threads are pinned there
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds length{0};
  // How long after the start the first health probe goes.
  std::chrono::milliseconds first_sample{0};
  // The new phone reconnects 100 ms after each refusal, as a real client
  // does.
  bool retry_pairing = false;
  // A figure of the benchmark's own, taken beside each health probe.
  std::function<void()> sample;
};

struct FloodFigures {
  std::vector<double> beats, health;
  double pair_ms = 0;
  long peak_kib = 0;
  long after_kib = 0;
  double cpu_seconds = 0;  // the daemon's, when the sampling ended
  std::chrono::steady_clock::time_point sampled_until;
};

// The run every flood benchmark shares, from `clients.start` for
// `clients.length`: the admitted phone's heartbeats (from 500 ms in until
// 1 s before the end) and a new phone's pairing 2 s in, each on a thread
// of its own; here, every 100 ms, the health probe, the daemon's memory
// and `clients.sample`. Then the flood is told to stop, the clients are
// waited for, `release` ends the flood (its thread joined, what it held
// dropped), and the memory is read again 3 s later.
inline FloodFigures measure_flood(Daemon& daemon, dz::probe::ProbeSession& admitted, long idle_kib,
                                  const FloodClients& clients, std::atomic<bool>& stop,
                                  const std::function<void()>& release) {
  using namespace std::chrono_literals;
  FloodFigures f;
  std::thread beating([&] {
    pin_this_thread(clients.cpus);
    std::this_thread::sleep_for(500ms);
    heartbeats(admitted, std::chrono::duration_cast<std::chrono::milliseconds>(clients.length - 1s), f.beats);
  });
  std::thread pairing([&] {
    pin_this_thread(clients.cpus);
    std::this_thread::sleep_for(2s);
    f.pair_ms = pairing_ms(daemon, clients.retry_pairing);
  });
  f.peak_kib = idle_kib;
  std::this_thread::sleep_for(clients.first_sample);
  while (std::chrono::steady_clock::now() - clients.start < clients.length) {
    f.health.push_back(health_probe_ms(daemon.port()));
    if (clients.sample) clients.sample();
    f.peak_kib = std::max(f.peak_kib, daemon.rss_kib());
    std::this_thread::sleep_for(100ms);
  }
  f.cpu_seconds = process_cpu_seconds(daemon.pid());
  f.sampled_until = std::chrono::steady_clock::now();
  stop = true;
  beating.join();
  pairing.join();
  release();
  std::this_thread::sleep_for(3s);
  f.after_kib = daemon.rss_kib();
  return f;
}

// Runs a flood's coroutines on one io_context on its own thread, pinned
// to `cpus`, until join().
class Flooder {
 public:
  Flooder(std::vector<int> cpus, std::function<void(flood_asio::io_context&)> start)
      : thread_([this, cpus = std::move(cpus), start = std::move(start)] {
          pin_this_thread(cpus);
          auto work = flood_asio::make_work_guard(*ioc_);
          start(*ioc_);
          while (!done_) ioc_->run_for(std::chrono::milliseconds(50));
        }) {}
  ~Flooder() { end(); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  /// Ends the flood: its thread stops, `drop_handed_out` drops the
  /// connections the flood handed out of its coroutines (their sockets
  /// belong to the flood's context, so they go first), and then every
  /// connection the coroutines still hold is closed with the context, so
  /// that what the daemon keeps afterwards is its own.
  void end(const std::function<void()>& drop_handed_out = {}) {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (drop_handed_out) drop_handed_out();
    ioc_.reset();
  }

 private:
  std::optional<flood_asio::io_context> ioc_{std::in_place};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace dz::bench
