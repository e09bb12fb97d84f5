// One local client flooding the HTTP door of a running `diverez serve`
// (the release binary next to this benchmark), the daemon pinned to two
// processors and the flood on another, for kFloodTime. Two floods:
//  - heads: 128 desktop event WebSockets ("/v1/events") opened and left
//    idle, and 256 connections that send part of a request head and never
//    finish it;
//  - bodies: 128 connections that send a whole `POST` head with
//    "Content-Length: 1000" and never a byte of its body (a local process
//    may: without a token file every local process is trusted);
// in either, a connection that the daemon closes is opened again at once,
// so the flood stands throughout. Meanwhile, and through the flood's end
// until 3 s after its connections went:
//  - the health probe's answer, every 100 ms (goal: the slowest within
//    100 ms);
//  - a pairing offer's answer beside each probe (a figure: its slowest
//    over the slowest without the flood);
//  - new phones pairing through the same door one after another from
//    1.5 s in, each on its first attempt, from its connection to its
//    credential (goal: the slowest within 1 s);
//  - the heartbeat round trip of a phone admitted before (goals: p99 under
//    50 ms, the slowest under 100 ms);
//  - the daemon's resident memory above its idle size (goal: under 64 MiB)
//    and again 3 s after the flood's connections were closed (goal: under
//    4 MiB).
// The same answers without a flood, in the same run, are reported beside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "flood_load.h"
#include "percentile.h"
#include "platform/open_file_limit.h"
#include "serve_phone.h"

namespace {

using dz::Task;
using dz::bench::Daemon;
using dz::bench::percentile;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kFloodTime = 5s;
constexpr int kEventStreams = 128;
constexpr int kUnfinishedHeads = 256;
constexpr int kStalledBodies = 128;
// Every head starts alike and stops before its blank line.
constexpr std::string_view kPartialHead = "GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
// A whole head whose body never comes.
constexpr std::string_view kBodylessHead =
    "POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 1000\r\n\r\n";

enum class Flood { Heads, Bodies };

const char* flood_name(Flood f) {
  return f == Flood::Heads ? "HTTP flood (128 event streams, 256 unfinished heads)"
                           : "HTTP flood (128 bodies that never come)";
}

struct Figures {
  std::string error;
  double streams_held = 0;
  double heads_opened = 0;  // the 256 or 128 and each one opened again
  double heartbeat_p99_ms = 0, idle_heartbeat_p99_ms = 0;
  double heartbeat_max_ms = 0, idle_heartbeat_max_ms = 0;
  double health_max_ms = 0, idle_health_max_ms = 0;
  double kept_health_max_ms = 0;
  double offer_max_ms = 0, idle_offer_max_ms = 0;
  double pair_ms = 0, idle_pair_ms = 0;
  double pairings = 0, pairings_refused = 0;
  double rss_peak_mib = 0, rss_after_mib = 0;
};

struct FloodState {
  std::atomic<bool> stop{false};
  std::atomic<long> streams{0};
  std::atomic<long> heads{0};
  std::mutex mu;
  std::vector<dz::bench::FloodSocket> held;
};

Task<void> event_streams(std::uint16_t port, FloodState& flood) {
  for (int i = 0; i < kEventStreams && !flood.stop; ++i) {
    auto ws = co_await dz::bench::upgrade(port, "/v1/events");
    if (!ws) continue;  // past the daemon's stream budget
    ++flood.streams;
    std::lock_guard lock(flood.mu);
    flood.held.push_back(std::move(*ws));
  }
}

// One unfinished request at a time, for as long as the flood lasts:
// opened, `sent` written, held until the daemon closes it, then opened
// again.
Task<void> unfinished_request(std::uint16_t port, FloodState& flood, std::string_view sent) {
  auto ex = co_await asio::this_coro::executor;
  while (!flood.stop) {
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (cec) {
      co_await dz::bench::pause(1ms);
      continue;
    }
    ++flood.heads;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(sent), use_tuple);
    (void)wn;
    if (wec) continue;
    // Until the daemon closes it; the flood's end destroys its context
    // and with it the socket.
    char byte = 0;
    (void)co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
  }
}

double offer_ms(Daemon& daemon) {
  const auto start = Clock::now();
  const bool ok = !daemon.new_ticket().empty();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ok ? ms : 1e9;
}

Figures measure(Flood kind) {
  Figures f;
  (void)dz::raise_open_file_limit(16'384);
  const std::vector<int> cpus = dz::bench::own_processors();
  if (cpus.size() < 3) {
    f.error = "needs three processors: two for the daemon, the rest for the flood and the clients";
    return f;
  }
  const std::vector<int> others(cpus.begin() + 2, cpus.end());
  dz::bench::pin_this_thread(others);
  Daemon daemon({}, {}, std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
  if (!daemon.ready()) {
    f.error = "serve did not pair a phone";
    return f;
  }
  auto admitted = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
  if (!admitted) {
    f.error = "the admitted phone did not resume";
    return f;
  }

  // Idle: the same answers without the flood.
  std::vector<double> idle_beats, idle_health, idle_offers;
  dz::bench::heartbeats(*admitted, 1s, idle_beats);
  for (int i = 0; i < 10; ++i) {
    idle_health.push_back(dz::bench::health_probe_ms(daemon.port()));
    idle_offers.push_back(offer_ms(daemon));
  }
  f.idle_pair_ms = dz::bench::pairing_ms(daemon);
  std::this_thread::sleep_for(500ms);
  const long idle_kib = daemon.rss_kib();

  // The flood on one processor of its own, the clients on the rest (on
  // that same one when there are only three).
  FloodState flood;
  const std::vector<int> flood_cpu{others[0]};
  const std::vector<int> client_cpus(others.size() > 1 ? others.begin() + 1 : others.begin(), others.end());
  dz::bench::pin_this_thread(client_cpus);
  const auto flood_start = Clock::now();
  dz::bench::Flooder flooder(flood_cpu, [&](asio::io_context& ioc) {
    if (kind == Flood::Heads) {
      asio::co_spawn(ioc, event_streams(daemon.port(), flood), asio::detached);
      for (int i = 0; i < kUnfinishedHeads; ++i) {
        asio::co_spawn(ioc, unfinished_request(daemon.port(), flood, kPartialHead), asio::detached);
      }
    } else {
      for (int i = 0; i < kStalledBodies; ++i) {
        asio::co_spawn(ioc, unfinished_request(daemon.port(), flood, kBodylessHead), asio::detached);
      }
    }
  });
  std::vector<double> offers;
  dz::bench::FloodClients clients;
  clients.cpus = client_cpus;
  clients.start = flood_start;
  clients.length = kFloodTime;
  // The first answers once the flood stands: its streams opened, its heads
  // sent.
  clients.first_sample = 500ms;
  clients.sample = [&] { offers.push_back(offer_ms(daemon)); };
  dz::bench::FloodFigures run = dz::bench::measure_flood(daemon, *admitted, idle_kib, clients, flood.stop, [&] {
    flooder.end([&] {
      std::lock_guard lock(flood.mu);
      flood.held.clear();
    });
  });
  const std::vector<double>& beats = run.beats;
  const std::vector<double>& health = run.health;

  if (beats.empty() || health.empty()) {
    f.error = "the admitted phone or the health probe went unanswered";
    return f;
  }
  f.streams_held = static_cast<double>(flood.streams);
  f.heads_opened = static_cast<double>(flood.heads);
  f.heartbeat_p99_ms = run.beat_p99();
  f.idle_heartbeat_p99_ms = percentile(idle_beats, 0.99);
  f.heartbeat_max_ms = run.beat_max();
  f.idle_heartbeat_max_ms = percentile(idle_beats, 1);
  f.health_max_ms = run.health_max();
  f.kept_health_max_ms = run.kept_health_max();
  f.idle_health_max_ms = *std::max_element(idle_health.begin(), idle_health.end());
  f.offer_max_ms = *std::max_element(offers.begin(), offers.end());
  f.idle_offer_max_ms = *std::max_element(idle_offers.begin(), idle_offers.end());
  f.pair_ms = run.pair_max();
  f.pairings = static_cast<double>(run.pairings.size());
  f.pairings_refused = run.pairings_refused();
  f.rss_peak_mib = static_cast<double>(run.peak_kib - idle_kib) / 1024.0;
  f.rss_after_mib = static_cast<double>(run.after_kib - idle_kib) / 1024.0;
  return f;
}

// Each flood is run once; its goals are read from the one run.
const Figures& figures(Flood kind) {
  static std::map<Flood, Figures> runs;
  auto it = runs.find(kind);
  if (it == runs.end()) it = runs.emplace(kind, measure(kind)).first;
  return it->second;
}

enum class Goal { Heartbeat, HeartbeatMax, Health, Offer, Pairing, Memory, MemoryAfter };

void report(benchmark::State& state, Flood kind, Goal goal) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures(kind));
  }
  const Figures& f = figures(kind);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (kind == Flood::Heads) state.counters["event_streams_held"] = f.streams_held;
  state.counters["unfinished_requests_opened"] = f.heads_opened;
  state.counters["flood_seconds"] = std::chrono::duration<double>(kFloodTime).count();
  state.counters["daemon_processors"] = 2;
  const std::string name = flood_name(kind);
  using dz::bench::report_goal;
  using dz::bench::Goal::at_most;
  switch (goal) {
    case Goal::Heartbeat:
      state.counters["heartbeat_p99_ms"] = f.heartbeat_p99_ms;
      state.counters["idle_heartbeat_p99_ms"] = f.idle_heartbeat_p99_ms;
      return report_goal(state, name + ": admitted phone heartbeat p99 vs 50 ms", f.heartbeat_p99_ms / 50, 1, at_most);
    case Goal::HeartbeatMax:
      state.counters["heartbeat_max_ms"] = f.heartbeat_max_ms;
      state.counters["idle_heartbeat_max_ms"] = f.idle_heartbeat_max_ms;
      return report_goal(state, name + ": admitted phone heartbeat max vs 100 ms", f.heartbeat_max_ms / 100, 1,
                         at_most);
    case Goal::Health:
      state.counters["health_max_ms"] = f.health_max_ms;
      state.counters["kept_connection_health_max_ms"] = f.kept_health_max_ms;
      state.counters["idle_health_max_ms"] = f.idle_health_max_ms;
      return report_goal(state, name + ": slowest health probe vs 100 ms", f.health_max_ms / 100, 1, at_most);
    case Goal::Offer:
      state.counters["offer_max_ms"] = f.offer_max_ms;
      state.counters["idle_offer_max_ms"] = f.idle_offer_max_ms;
      return dz::bench::report_figure(state, name + ": slowest pairing offer vs without the flood",
                                      f.offer_max_ms / f.idle_offer_max_ms);
    case Goal::Pairing:
      state.counters["pair_ms"] = f.pair_ms;
      state.counters["idle_pair_ms"] = f.idle_pair_ms;
      state.counters["pairings"] = f.pairings;
      state.counters["pairings_refused"] = f.pairings_refused;
      return report_goal(state, name + ": slowest new phone's first attempt vs 1 s", f.pair_ms / 1000, 1, at_most);
    case Goal::Memory:
      state.counters["rss_above_idle_mib"] = f.rss_peak_mib;
      return report_goal(state, name + ": resident memory above idle vs 64 MiB", f.rss_peak_mib / 64, 1, at_most);
    case Goal::MemoryAfter:
      state.counters["rss_above_idle_after_mib"] = f.rss_after_mib;
      return report_goal(state, name + ": resident memory above idle 3 s after vs 4 MiB", f.rss_after_mib / 4, 1,
                         at_most);
  }
}

#define HTTP_FLOOD_GOAL(flood, goal)                                                       \
  void BM_##flood##_##goal(benchmark::State& state) { report(state, Flood::flood, Goal::goal); } \
  BENCHMARK(BM_##flood##_##goal)->Iterations(1)->Unit(benchmark::kMillisecond)

HTTP_FLOOD_GOAL(Heads, Heartbeat);
HTTP_FLOOD_GOAL(Heads, HeartbeatMax);
HTTP_FLOOD_GOAL(Heads, Health);
HTTP_FLOOD_GOAL(Heads, Offer);
HTTP_FLOOD_GOAL(Heads, Pairing);
HTTP_FLOOD_GOAL(Heads, Memory);
HTTP_FLOOD_GOAL(Heads, MemoryAfter);
HTTP_FLOOD_GOAL(Bodies, Heartbeat);
HTTP_FLOOD_GOAL(Bodies, HeartbeatMax);
HTTP_FLOOD_GOAL(Bodies, Health);
HTTP_FLOOD_GOAL(Bodies, Offer);
HTTP_FLOOD_GOAL(Bodies, Pairing);
HTTP_FLOOD_GOAL(Bodies, Memory);
HTTP_FLOOD_GOAL(Bodies, MemoryAfter);

}  // namespace

BENCHMARK_MAIN();
