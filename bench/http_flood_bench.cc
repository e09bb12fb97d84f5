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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "flood_load.h"
#include "platform/open_file_limit.h"
#include "serve_phone.h"

namespace {

using dz::Task;
using dz::bench::Daemon;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  double offer_max_ms = 0, idle_offer_max_ms = 0;
  dz::bench::FloodGoalFigures goals;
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
  const dz::bench::IdleFigures idle = dz::bench::measure_idle(daemon, *admitted);
  std::vector<double> idle_offers;
  for (int i = 0; i < 10; ++i) idle_offers.push_back(offer_ms(daemon));

  // The flood on one processor of its own, the clients on the rest (on
  // that same one when there are only three).
  FloodState flood;
  const std::vector<int> flood_cpu{others[0]};
  const std::vector<int> client_cpus(others.size() > 1 ? others.begin() + 1 : others.begin(), others.end());
  dz::bench::pin_this_thread(client_cpus);
  const auto flood_start = Clock::now();
  dz::bench::Flooder flooder(flood_cpu, [&](asio::io_context& ioc) {
    auto hold = [&](std::string_view sent) {
      asio::co_spawn(ioc, dz::bench::unfinished_request(daemon.port(), sent, flood.stop, flood.heads),
                     asio::detached);
    };
    if (kind == Flood::Heads) {
      asio::co_spawn(ioc, event_streams(daemon.port(), flood), asio::detached);
      for (int i = 0; i < kUnfinishedHeads; ++i) hold(kPartialHead);
    } else {
      for (int i = 0; i < kStalledBodies; ++i) hold(kBodylessHead);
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
  dz::bench::FloodFigures run = dz::bench::measure_flood(daemon, *admitted, idle.kib, clients, flood.stop, [&] {
    flooder.end([&] {
      std::lock_guard lock(flood.mu);
      flood.held.clear();
    });
  });
  if (run.beats.empty() || run.health.empty()) {
    f.error = "the admitted phone or the health probe went unanswered";
    return f;
  }
  f.streams_held = static_cast<double>(flood.streams);
  f.heads_opened = static_cast<double>(flood.heads);
  f.offer_max_ms = *std::max_element(offers.begin(), offers.end());
  f.idle_offer_max_ms = *std::max_element(idle_offers.begin(), idle_offers.end());
  f.goals = dz::bench::goal_figures(run, idle);
  return f;
}

const Figures& figures(Flood kind) { return dz::bench::measured_once(kind, &measure); }

// The flood's own counters; the figures asked for once run.
const Figures* counted(benchmark::State& state, Flood kind) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures(kind));
  }
  const Figures& f = figures(kind);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  if (kind == Flood::Heads) state.counters["event_streams_held"] = f.streams_held;
  state.counters["unfinished_requests_opened"] = f.heads_opened;
  state.counters["flood_seconds"] = std::chrono::duration<double>(kFloodTime).count();
  state.counters["daemon_processors"] = 2;
  return &f;
}

void report(benchmark::State& state, Flood kind, dz::bench::FloodGoal goal) {
  if (const Figures* f = counted(state, kind)) dz::bench::report_flood_goal(state, flood_name(kind), goal, f->goals);
}

void report_offer(benchmark::State& state, Flood kind) {
  const Figures* f = counted(state, kind);
  if (!f) return;
  state.counters["offer_max_ms"] = f->offer_max_ms;
  state.counters["idle_offer_max_ms"] = f->idle_offer_max_ms;
  dz::bench::report_figure(state, std::string(flood_name(kind)) + ": slowest pairing offer vs without the flood",
                           f->offer_max_ms / f->idle_offer_max_ms);
}

#define HTTP_FLOOD_GOAL(flood, goal)                                 \
  void BM_##flood##_##goal(benchmark::State& state) {                \
    report(state, Flood::flood, dz::bench::FloodGoal::goal);         \
  }                                                                  \
  BENCHMARK(BM_##flood##_##goal)->Iterations(1)->Unit(benchmark::kMillisecond)
#define HTTP_FLOOD_OFFER(flood)                                                         \
  void BM_##flood##_Offer(benchmark::State& state) { report_offer(state, Flood::flood); } \
  BENCHMARK(BM_##flood##_Offer)->Iterations(1)->Unit(benchmark::kMillisecond)

HTTP_FLOOD_GOAL(Heads, Heartbeat);
HTTP_FLOOD_GOAL(Heads, HeartbeatMax);
HTTP_FLOOD_GOAL(Heads, Health);
HTTP_FLOOD_OFFER(Heads);
HTTP_FLOOD_GOAL(Heads, Pairing);
HTTP_FLOOD_GOAL(Heads, Memory);
HTTP_FLOOD_GOAL(Heads, MemoryAfter);
HTTP_FLOOD_GOAL(Bodies, Heartbeat);
HTTP_FLOOD_GOAL(Bodies, HeartbeatMax);
HTTP_FLOOD_GOAL(Bodies, Health);
HTTP_FLOOD_OFFER(Bodies);
HTTP_FLOOD_GOAL(Bodies, Pairing);
HTTP_FLOOD_GOAL(Bodies, Memory);
HTTP_FLOOD_GOAL(Bodies, MemoryAfter);

}  // namespace

BENCHMARK_MAIN();
