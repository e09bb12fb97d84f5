// One client against the phone's local door of a running `diverez serve`
// (the release binary next to this benchmark), the daemon pinned to two
// processors and the flood on others, as an attacker on the same machine
// would run it. Floods, each for kFloodTime:
//  - silent upgrades: WebSocket upgrades of "/v1/e2ee/session" that never
//    send a byte, opened at 200 a second and all kept open;
//  - one device that was never approved resuming 1,030 times from four
//    connections at once and leaving every session idle;
//  - new phones pairing one after another, each registration a write of
//    the device store, while the admitted phone's heartbeats are
//    authorised (no attack: what a household pairing does);
//  - valid handshake message 1s as fast as one processor can send them,
//    each connection closed once answered or refused: 64 connections in
//    flight, 512 (as many as the handshake places), 1,024 (as many as the
//    session slots) and 2,048; and 64 in flight, each connection dropped as
//    soon as its message 1 is sent;
//  - health probes as fast as one processor can send them, each on a new
//    connection, 64 in flight: the connections alone, with no handshake.
// During each, and through its end until 3 s after its connections went
// (when the daemon gives their memory back): the heartbeat round trip of a
// phone admitted before it (goals: p99 under 50 ms, the slowest under
// 100 ms), the health probe's answer every 100 ms (goal: the slowest
// within 100 ms), the daemon's resident memory above its idle size (goal:
// under 64 MiB) and 3 s after the flood ended (goal: under 4 MiB), and new
// phones pairing one after another from 1.5 s in, each on its first
// attempt (goal: the slowest, from its connection to its credential,
// within 1 s; a refused attempt counts as far over, and the phone then
// reconnects 100 ms after each refusal, as a real client does: the
// slowest of those to pair and the most attempts one took are reported
// beside); under the floods of new connections the daemon's processor
// time too (goal: at most one core), the flood's own thread's beside it.
// The same heartbeat, health and pairing figures without a flood, in the
// same run, are reported beside them.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_test_client.h"
#include "bench_goal.h"
#include "flood_load.h"
#include "platform/open_file_limit.h"
#include "platform/use_tuple.h"
#include "secure_channel/pairing.h"
#include "serve_phone.h"
#include "test_support/run_task.h"

namespace {

using dz::Task;
using dz::bench::Daemon;
using dz::bench::FloodClients;
using dz::bench::FloodFigures;
using dz::bench::Flooder;
using dz::bench::health_probe_ms;
using dz::bench::own_processors;
using dz::bench::own_threads_cpu_seconds;
using dz::bench::pause;
using dz::bench::pin_this_thread;
using dz::bench::process_cpu_seconds;
using dz::bench::upgrade;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dz::use_tuple;

constexpr auto kFloodTime = 5s;
constexpr int kSilentPerSecond = 200;
constexpr int kResumes = 1'030;
constexpr int kProbesInFlight = 64;

enum class Flood { Silent, Resume, Pairings, Message1, WideMessage1, CrowdMessage1, SwarmMessage1, DroppedMessage1, Probes };

// How a message 1 flood sends: connections in flight, and whether each
// waits for its answer (message 2 or the close) before the next opens.
struct Message1Shape {
  int in_flight = 0;
  bool waits_for_answer = true;
};

std::optional<Message1Shape> message_1_shape(Flood f) {
  switch (f) {
    case Flood::Message1: return Message1Shape{64, true};
    case Flood::WideMessage1: return Message1Shape{512, true};
    case Flood::CrowdMessage1: return Message1Shape{1'024, true};
    case Flood::SwarmMessage1: return Message1Shape{2'048, true};
    case Flood::DroppedMessage1: return Message1Shape{64, false};
    default: return std::nullopt;
  }
}

bool is_message_1(Flood f) { return message_1_shape(f).has_value(); }

const char* flood_name(Flood f) {
  switch (f) {
    case Flood::Silent: return "silent upgrades (200/s, 1,000 held)";
    case Flood::Resume: return "one pending device resuming 1,030 times";
    case Flood::Pairings: return "new devices pairing one after another (each a device store write)";
    case Flood::Message1: return "message 1 flood (one processor, 64 in flight)";
    case Flood::WideMessage1: return "message 1 flood (one processor, 512 in flight)";
    case Flood::CrowdMessage1: return "message 1 flood (one processor, 1,024 in flight)";
    case Flood::SwarmMessage1: return "message 1 flood (one processor, 2,048 in flight)";
    case Flood::DroppedMessage1: return "message 1 flood (one processor, 64 in flight, each dropped once sent)";
    case Flood::Probes: return "health probes on new connections (one processor, 64 in flight)";
  }
  return "";
}

struct Figures {
  std::string error;
  double flood_done = 0;     // upgrades opened, resumes admitted, message 1s sent, probes answered
  double flood_answered = 0; // message 1s answered with a message 2
  double flooder_cores = 0;  // the flood's own thread, over the same time as the daemon's
  double time_wait_at_start = 0;  // closed connections the floods before left (time_wait_sockets)
  dz::bench::FloodGoalFigures goals;
};

// ---- the flooder's connections ------------------------------------------

struct FloodState {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> answered{0};
  std::mutex mu;
  std::vector<websocket::stream<tcp::socket>> held;
  std::vector<dz::probe::ProbeSession> sessions;
};

Task<void> silent_upgrades(Daemon& daemon, FloodState& flood) {
  const std::string target = "/v1/e2ee/session?routeId=" + daemon.route();
  const auto start = Clock::now();
  for (long n = 0; !flood.stop; ++n) {
    const auto due = start + std::chrono::microseconds(n * 1'000'000 / kSilentPerSecond);
    if (due > Clock::now()) co_await pause(std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()));
    auto ws = co_await upgrade(daemon.port(), target);
    if (!ws) continue;
    ++flood.done;
    std::lock_guard lock(flood.mu);
    flood.held.push_back(std::move(*ws));
  }
}

// New phones paired one after another, each with an offer of its own (its
// registration is a write of the device store), and left pending.
Task<void> pairings(Daemon& daemon, FloodState& flood) {
  while (!flood.stop) {
    Daemon::Phone phone = co_await daemon.pair_phone("Pairing flood " + std::to_string(flood.done));
    if (!phone.credential.empty()) ++flood.done;
  }
}

Task<void> resumes(Daemon& daemon, FloodState& flood, const Daemon::Phone& pending) {
  while (!flood.stop && flood.done < kResumes) {
    auto session = co_await daemon.resume(pending);
    if (!session) continue;
    ++flood.done;
    std::lock_guard lock(flood.mu);
    flood.sessions.push_back(std::move(*session));
  }
}

// One health probe on a new connection at a time, closed once answered.
Task<void> probes(Daemon& daemon, FloodState& flood) {
  const std::string request = "GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), daemon.port());
  beast::flat_buffer buffer;
  while (!flood.stop) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
    if (cec) continue;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    (void)wn;
    if (wec) continue;
    http::response<http::string_body> response;
    auto [rec, rn] = co_await http::async_read(socket, buffer, response, use_tuple);
    (void)rn;
    if (!rec && response.result() == http::status::ok) ++flood.done;
    buffer.consume(buffer.size());
  }
}

// ---- the measurements -----------------------------------------------------

Figures measure(Flood kind) {
  Figures f;
  (void)dz::raise_open_file_limit(16'384);
  const std::vector<int> cpus = own_processors();
  if (cpus.size() < 3) {
    f.error = "needs three processors: two for the daemon, the rest for the flood and the phones";
    return f;
  }
  const std::vector<int> daemon_cpus{cpus[0], cpus[1]};
  const std::vector<int> others(cpus.begin() + 2, cpus.end());
  pin_this_thread(others);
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
  Daemon::Phone pending;
  if (kind == Flood::Resume) {
    pending = dz::test::run_task(dz::test::shared_io_context(), daemon.pair_phone("Never approved"));
    if (pending.credential.empty()) {
      f.error = "the pending phone did not pair";
      return f;
    }
  }
  // Idle: the same figures without the flood.
  const dz::bench::IdleFigures idle = dz::bench::measure_idle(daemon, *admitted);

  FloodState flood;
  std::vector<std::uint8_t> m1;
  if (is_message_1(kind)) {
    auto key = dz::generate_static_keypair();
    auto initiator = dz::new_pairing_initiator(*key, daemon.desktop_key());
    m1 = *dz::write_phone_prologue(*initiator);
  }
  // The flood on one processor of its own, the phones on the rest (on that
  // same one when there are only three).
  const std::vector<int> flood_cpu{others[0]};
  const std::vector<int> phone_cpus(others.size() > 1 ? others.begin() + 1 : others.begin(), others.end());
  pin_this_thread(phone_cpus);
  f.time_wait_at_start = static_cast<double>(dz::bench::time_wait_sockets());
  const double cpu_before = process_cpu_seconds(daemon.pid());
  const double flooder_before = own_threads_cpu_seconds("flooder");
  double flooder_at_end = flooder_before;
  const auto flood_start = Clock::now();
  Flooder flooder(flood_cpu, [&](asio::io_context& ioc) {
    switch (kind) {
      case Flood::Silent:
        asio::co_spawn(ioc, silent_upgrades(daemon, flood), asio::detached);
        break;
      case Flood::Pairings:
        asio::co_spawn(ioc, pairings(daemon, flood), asio::detached);
        break;
      case Flood::Resume:
        for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, resumes(daemon, flood, pending), asio::detached);
        break;
      case Flood::Probes:
        for (int i = 0; i < kProbesInFlight; ++i) asio::co_spawn(ioc, probes(daemon, flood), asio::detached);
        break;
      default: {
        const Message1Shape shape = *message_1_shape(kind);
        for (int i = 0; i < shape.in_flight; ++i) {
          asio::co_spawn(ioc,
                         dz::bench::message_1_sender(daemon.port(), "/v1/e2ee/session?routeId=" + daemon.route(), m1,
                                                     shape.waits_for_answer, flood.stop, flood.done, flood.answered),
                         asio::detached);
        }
        break;
      }
    }
  });

  // During the flood: heartbeats on their own thread, the health probe and
  // the memory here, a new phone's pairing half-way.
  FloodClients clients;
  clients.cpus = phone_cpus;
  clients.start = flood_start;
  clients.length = kFloodTime;
  // Beside each health probe, so that the last is read with the daemon's.
  clients.sample = [&] { flooder_at_end = own_threads_cpu_seconds("flooder"); };
  FloodFigures run = measure_flood(daemon, *admitted, idle.kib, clients, flood.stop, [&] {
    flooder.end([&] {
      std::lock_guard lock(flood.mu);
      flood.held.clear();
      flood.sessions.clear();
    });
  });
  if (run.beats.empty() || run.health.empty()) {
    f.error = "the admitted phone or the health probe went unanswered";
    return f;
  }
  f.flood_done = static_cast<double>(flood.done);
  f.flood_answered = static_cast<double>(flood.answered);
  f.goals = dz::bench::goal_figures(run, idle);
  const double wall = std::chrono::duration<double>(run.sampled_until - flood_start).count();
  f.goals.cores = (run.cpu_seconds - cpu_before) / wall;
  f.flooder_cores = (flooder_at_end - flooder_before) / wall;
  return f;
}

const Figures& figures(Flood kind) { return dz::bench::measured_once(kind, &measure); }

void report(benchmark::State& state, Flood kind, dz::bench::FloodGoal goal) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures(kind));
  }
  const Figures& f = figures(kind);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  state.counters["flood_size"] = f.flood_done;
  if (is_message_1(kind)) state.counters["message_2s_answered"] = f.flood_answered;
  // What the flood itself spent, beside the daemon's processor time: the
  // daemon's cost per processor of the client's.
  state.counters["flooder_cores"] = f.flooder_cores;
  state.counters["flood_seconds"] = std::chrono::duration<double>(kFloodTime).count();
  state.counters["daemon_processors"] = 2;
  state.counters["time_wait_at_start"] = f.time_wait_at_start;
  dz::bench::report_flood_goal(state, flood_name(kind), goal, f.goals);
}

#define FLOOD_GOAL(flood, goal)                                                          \
  void BM_##flood##_##goal(benchmark::State& state) {                                    \
    report(state, Flood::flood, dz::bench::FloodGoal::goal);                             \
  }                                                                                      \
  BENCHMARK(BM_##flood##_##goal)->Iterations(1)->Unit(benchmark::kMillisecond)

FLOOD_GOAL(Silent, Heartbeat);
FLOOD_GOAL(Silent, HeartbeatMax);
FLOOD_GOAL(Silent, Health);
FLOOD_GOAL(Silent, Memory);
FLOOD_GOAL(Silent, MemoryAfter);
FLOOD_GOAL(Silent, Pairing);
FLOOD_GOAL(Pairings, Heartbeat);
FLOOD_GOAL(Pairings, HeartbeatMax);
FLOOD_GOAL(Pairings, Health);
FLOOD_GOAL(Pairings, Memory);
FLOOD_GOAL(Pairings, MemoryAfter);
FLOOD_GOAL(Pairings, Pairing);
FLOOD_GOAL(Resume, Heartbeat);
FLOOD_GOAL(Resume, HeartbeatMax);
FLOOD_GOAL(Resume, Health);
FLOOD_GOAL(Resume, Memory);
FLOOD_GOAL(Resume, MemoryAfter);
FLOOD_GOAL(Resume, Pairing);
FLOOD_GOAL(Message1, Heartbeat);
FLOOD_GOAL(Message1, HeartbeatMax);
FLOOD_GOAL(Message1, Health);
FLOOD_GOAL(Message1, Memory);
FLOOD_GOAL(Message1, MemoryAfter);
FLOOD_GOAL(Message1, Pairing);
FLOOD_GOAL(Message1, Cpu);
FLOOD_GOAL(WideMessage1, Heartbeat);
FLOOD_GOAL(WideMessage1, HeartbeatMax);
FLOOD_GOAL(WideMessage1, Health);
FLOOD_GOAL(WideMessage1, Memory);
FLOOD_GOAL(WideMessage1, MemoryAfter);
FLOOD_GOAL(WideMessage1, Pairing);
FLOOD_GOAL(WideMessage1, Cpu);
FLOOD_GOAL(CrowdMessage1, Heartbeat);
FLOOD_GOAL(CrowdMessage1, HeartbeatMax);
FLOOD_GOAL(CrowdMessage1, Health);
FLOOD_GOAL(CrowdMessage1, Memory);
FLOOD_GOAL(CrowdMessage1, MemoryAfter);
FLOOD_GOAL(CrowdMessage1, Pairing);
FLOOD_GOAL(CrowdMessage1, Cpu);
FLOOD_GOAL(SwarmMessage1, Heartbeat);
FLOOD_GOAL(SwarmMessage1, HeartbeatMax);
FLOOD_GOAL(SwarmMessage1, Health);
FLOOD_GOAL(SwarmMessage1, Memory);
FLOOD_GOAL(SwarmMessage1, MemoryAfter);
FLOOD_GOAL(SwarmMessage1, Pairing);
FLOOD_GOAL(SwarmMessage1, Cpu);
FLOOD_GOAL(DroppedMessage1, Heartbeat);
FLOOD_GOAL(DroppedMessage1, HeartbeatMax);
FLOOD_GOAL(DroppedMessage1, Health);
FLOOD_GOAL(DroppedMessage1, Memory);
FLOOD_GOAL(DroppedMessage1, MemoryAfter);
FLOOD_GOAL(DroppedMessage1, Pairing);
FLOOD_GOAL(DroppedMessage1, Cpu);
FLOOD_GOAL(Probes, Heartbeat);
FLOOD_GOAL(Probes, HeartbeatMax);
FLOOD_GOAL(Probes, Health);
FLOOD_GOAL(Probes, Memory);
FLOOD_GOAL(Probes, MemoryAfter);
FLOOD_GOAL(Probes, Pairing);
FLOOD_GOAL(Probes, Cpu);

}  // namespace

BENCHMARK_MAIN();
