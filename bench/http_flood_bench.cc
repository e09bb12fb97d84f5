// Floods one local process can aim at the HTTP door of a running `diverez
// serve` (the release binary next to this benchmark), and what everyone
// else feels meanwhile. While each flood runs on threads of its own, the
// benchmark measures one after another:
//  - the health probe, on a new connection each time as the desktop's
//    client opens one, from the connect to the answer (goal: p99 within
//    100 ms);
//  - the heartbeat round trip of a phone admitted before the flood (goal:
//    p99 under 50 ms);
//  - a new phone's pairing: an offer, then the handshake with its ticket up
//    to the credential grant (goal: the slowest of three within 1 s);
//  - the daemon's resident memory above its idle size: the highest sample
//    during the flood (goal: under 64 MB), and one second after the flood
//    ended (goal: under 4 MB, back near idle).
// The same figures without a flood are measured first in the same run and
// reported beside each goal (idle_*), as the baseline.
//
// The floods, each its number of clients:
//  - event sockets: each client keeps trying to hold an idle desktop event
//    WebSocket, trying again 100 ms after a refusal;
//  - unfinished heads: each client keeps one connection open that never
//    finishes its request head, and opens another as soon as the daemon
//    closes it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/http_test_client.h"
#include "bench_goal.h"
#include "percentile.h"
#include "platform/open_file_limit.h"
#include "serve_phone.h"
#include "test_support/run_task.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::Task;
using dz::bench::Daemon;
using dz::bench::percentile;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Well past every cap of the door: 128 connections, 32 streams.
constexpr int kEventSocketClients = 300;
constexpr int kHeadClients = 300;
constexpr int kProbes = 100;
constexpr int kBeats = 300;
constexpr int kPairings = 3;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One flood on an io_context of its own, two threads, until destroyed.
class Flood {
 public:
  enum class Kind { EventSockets, Heads };

  Flood(Kind kind, std::uint16_t port, int clients) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < clients; ++i) {
      auto strand = asio::make_strand(ioc_);
      if (kind == Kind::EventSockets) {
        asio::co_spawn(strand, hold_event_socket(at), asio::detached);
      } else {
        asio::co_spawn(strand, hold_unfinished_head(at), asio::detached);
      }
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Flood() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  long held() const { return held_.load(); }
  long opened() const { return opened_.load(); }

 private:
  Task<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
  }

  Task<void> hold_event_socket(tcp::endpoint at) {
    for (;;) {
      websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
      auto [cec] = co_await ws.next_layer().async_connect(at, use_tuple);
      if (!cec) {
        ++opened_;
        auto [hec] = co_await ws.async_handshake("127.0.0.1", "/v1/events", use_tuple);
        if (!hec) {
          ++held_;
          beast::flat_buffer buffer;
          for (;;) {
            auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
            (void)n;
            if (rec) break;
            buffer.consume(buffer.size());
          }
          --held_;
        }
      }
      co_await pause(100ms);
    }
  }

  Task<void> hold_unfinished_head(tcp::endpoint at) {
    static constexpr std::string_view kPart = "GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (;;) {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [cec] = co_await socket.async_connect(at, use_tuple);
      if (cec) {
        co_await pause(10ms);
        continue;
      }
      ++opened_;
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kPart), use_tuple);
      (void)wn;
      if (wec) continue;
      char c;
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(&c, 1), use_tuple);
      (void)rec;
      (void)rn;
    }
  }

  asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::atomic<long> held_{0};
  std::atomic<long> opened_{0};
};

// From the connect to the end of the answer, in ms; negative on failure.
double probe_ms(std::uint16_t port) {
  const auto start = Clock::now();
  try {
    dz::test::HttpClient client(port);
    if (client.request("GET", "/api/health-probe").status != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return ms_since(start);
}

struct Figures {
  bool ok = false;
  double probe_p50_ms = 0;
  double probe_p99_ms = 0;
  double heartbeat_p99_ms = 0;
  double pairing_ms = 0;  // the slowest
  long peak_rss_kib = 0;
};

Figures measure(Daemon& daemon, dz::probe::ProbeSession& phone) {
  Figures f;
  std::vector<double> probes, beats, pairings;
  for (int i = 0; i < kProbes; ++i) {
    const double ms = probe_ms(daemon.port());
    if (ms < 0) return f;
    probes.push_back(ms);
    f.peak_rss_kib = std::max(f.peak_rss_kib, daemon.rss_kib());
  }
  auto beat = [&]() -> Task<void> {
    for (int i = 0; i < kBeats; ++i) {
      const double us = co_await dz::bench::heartbeat_round_trip(phone);
      if (us < 0) co_return;
      beats.push_back(us / 1000.0);
    }
  };
  dz::test::run_task(dz::test::shared_io_context(), beat(), std::chrono::seconds(120));
  if (beats.size() != static_cast<std::size_t>(kBeats)) return f;
  for (int i = 0; i < kPairings; ++i) {
    const auto start = Clock::now();
    if (!daemon.pair_new_phone()) return f;
    pairings.push_back(ms_since(start));
    f.peak_rss_kib = std::max(f.peak_rss_kib, daemon.rss_kib());
  }
  f.ok = true;
  f.probe_p50_ms = percentile(probes, 0.5);
  f.probe_p99_ms = percentile(probes, 0.99);
  f.heartbeat_p99_ms = percentile(beats, 0.99);
  f.pairing_ms = percentile(pairings, 1.0);
  return f;
}

struct FloodRun {
  Figures during;
  long held = 0;          // event sockets held at the end of the flood
  long opened = 0;        // connections the flood opened
  long after_kib = 0;     // resident size above idle a second after it ended
};

struct Run {
  std::string error;
  Figures idle;
  long idle_rss_kib = 0;
  FloodRun events, heads;
};

FloodRun flood(Daemon& daemon, dz::probe::ProbeSession& phone, Flood::Kind kind, int clients, long idle_rss) {
  FloodRun out;
  {
    Flood f(kind, daemon.port(), clients);
    // Let the flood fill the door before measuring.
    std::this_thread::sleep_for(1s);
    out.during = measure(daemon, phone);
    out.held = f.held();
    out.opened = f.opened();
  }
  std::this_thread::sleep_for(1s);
  out.after_kib = daemon.rss_kib() - idle_rss;
  return out;
}

const Run& run() {
  static const Run result = [] {
    Run r;
    (void)dz::raise_open_file_limit(4096);
    Daemon daemon;
    if (!daemon.ready()) {
      r.error = "serve did not pair a phone";
      return r;
    }
    auto phone = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
    if (!phone) {
      r.error = "the admitted phone did not resume";
      return r;
    }
    // What first use costs (a pairing's store writes, the probe's path) is
    // paid before the idle size is taken.
    (void)daemon.pair_new_phone();
    (void)probe_ms(daemon.port());
    std::this_thread::sleep_for(500ms);
    r.idle_rss_kib = daemon.rss_kib();
    r.idle = measure(daemon, *phone);
    r.events = flood(daemon, *phone, Flood::Kind::EventSockets, kEventSocketClients, r.idle_rss_kib);
    r.heads = flood(daemon, *phone, Flood::Kind::Heads, kHeadClients, r.idle_rss_kib);
    if (!r.idle.ok || !r.events.during.ok || !r.heads.during.ok) r.error = "a probe, heartbeat or pairing failed";
    return r;
  }();
  return result;
}

enum class Figure { Probe, Heartbeat, Pairing, Memory, MemoryAfter };

void report(benchmark::State& state, bool events, Figure figure) {
  for (auto _ : state) benchmark::DoNotOptimize(run());
  const Run& r = run();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  const FloodRun& fr = events ? r.events : r.heads;
  const Figures& f = fr.during;
  const std::string flood = events ? "idle event WebSockets (" + std::to_string(kEventSocketClients) + " clients)"
                                   : "unfinished heads (" + std::to_string(kHeadClients) + " clients)";
  state.counters["flood_clients"] = events ? kEventSocketClients : kHeadClients;
  state.counters["flood_connections_opened"] = static_cast<double>(fr.opened);
  if (events) state.counters["event_sockets_held"] = static_cast<double>(fr.held);
  const double during_mib = static_cast<double>(f.peak_rss_kib - r.idle_rss_kib) / 1024.0;
  const double after_mib = static_cast<double>(fr.after_kib) / 1024.0;
  switch (figure) {
    case Figure::Probe:
      state.counters["probe_p50_ms"] = f.probe_p50_ms;
      state.counters["probe_p99_ms"] = f.probe_p99_ms;
      state.counters["idle_probe_p99_ms"] = r.idle.probe_p99_ms;
      dz::bench::report_goal(state, flood + ": health probe p99 vs 100 ms", f.probe_p99_ms / 100.0, 1.0,
                             dz::bench::Goal::at_most);
      break;
    case Figure::Heartbeat:
      state.counters["heartbeat_p99_ms"] = f.heartbeat_p99_ms;
      state.counters["idle_heartbeat_p99_ms"] = r.idle.heartbeat_p99_ms;
      dz::bench::report_goal(state, flood + ": admitted phone's heartbeat p99 vs 50 ms", f.heartbeat_p99_ms / 50.0,
                             1.0, dz::bench::Goal::at_most);
      break;
    case Figure::Pairing:
      state.counters["pairing_ms"] = f.pairing_ms;
      state.counters["idle_pairing_ms"] = r.idle.pairing_ms;
      dz::bench::report_goal(state, flood + ": new phone's pairing (slowest of 3) vs 1 s", f.pairing_ms / 1000.0, 1.0,
                             dz::bench::Goal::at_most);
      break;
    case Figure::Memory:
      state.counters["rss_above_idle_mib"] = during_mib;
      state.counters["idle_rss_mib"] = static_cast<double>(r.idle_rss_kib) / 1024.0;
      dz::bench::report_goal(state, flood + ": resident memory above idle vs 64 MB", during_mib / 64.0, 1.0,
                             dz::bench::Goal::at_most);
      break;
    case Figure::MemoryAfter:
      state.counters["rss_above_idle_after_mib"] = after_mib;
      state.counters["idle_rss_mib"] = static_cast<double>(r.idle_rss_kib) / 1024.0;
      dz::bench::report_goal(state, flood + ": resident memory above idle 1 s after it vs 4 MB", after_mib / 4.0,
                             1.0, dz::bench::Goal::at_most);
      break;
  }
}

void BM_EventSocketFlood(benchmark::State& state, Figure figure) { report(state, true, figure); }
void BM_UnfinishedHeadFlood(benchmark::State& state, Figure figure) { report(state, false, figure); }

BENCHMARK_CAPTURE(BM_EventSocketFlood, probe, Figure::Probe)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EventSocketFlood, heartbeat, Figure::Heartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EventSocketFlood, pairing, Figure::Pairing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EventSocketFlood, memory, Figure::Memory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EventSocketFlood, memory_after, Figure::MemoryAfter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnfinishedHeadFlood, probe, Figure::Probe)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnfinishedHeadFlood, heartbeat, Figure::Heartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnfinishedHeadFlood, pairing, Figure::Pairing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnfinishedHeadFlood, memory, Figure::Memory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnfinishedHeadFlood, memory_after, Figure::MemoryAfter)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
