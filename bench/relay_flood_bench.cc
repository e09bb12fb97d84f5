// serve under a relay's Open flood, on loopback: the test relay opens
// 20,000 peers that never speak, 256 at a time, and drops each batch again
// (a Close per peer), as fast as serve reads them, while serve's admitted
// phone (through the same relay) sends heartbeats one after another and a
// new phone pairs halfway through. The same is measured first with no
// flood (the baseline beside it). Goals are absolute bounds a user feels,
// so each ratio is the figure over its bound (met at most 1):
//  - the admitted phone's heartbeat p99 during the flood, vs 50 ms;
//  - a new phone's pairing (offer to credential) during the flood, vs 1 s;
//  - serve's resident memory above idle at the flood's peak, vs 64 MB;
//  - serve's CPU during the flood, in cores, vs 1;
//  - its resident memory after the flood above before it, vs 4 MB;
//  - the slowest health probe on serve's HTTP door during the flood (one
//    every 100 ms), vs 100 ms.
// serve is pinned to the first two processors the benchmark was given and
// runs one worker for each (the machine's count is printed); the relay and
// the phones run on the rest.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "flood_load.h"
#include "percentile.h"
#include "remote_relay/test_relay.h"
#include "serve_phone.h"

namespace {

using Clock = std::chrono::steady_clock;
using dz::bench::percentile;

constexpr int kFloodPeers = 20000;
constexpr int kFloodBatch = 256;

struct Phase {
  std::vector<double> heartbeat_us;
  double pair_ms = -1;
  double cores = 0;
  long peak_rss_kib = 0;
  double seconds = 0;
};

// Heartbeats one after another until `done` says so, a new phone paired
// once `pair_after` heartbeats have gone; serve's memory sampled
// throughout.
dz::Task<void> run_phase(dz::bench::Daemon& daemon, dz::probe::ProbeSession& phone, Phase& phase,
                         std::function<bool()> done, int pair_after) {
  for (int i = 0; !done() || i < pair_after + 1; ++i) {
    const double us = co_await dz::bench::heartbeat_round_trip(phone);
    if (us < 0) co_return;
    phase.heartbeat_us.push_back(us);
    if (i % 16 == 0) phase.peak_rss_kib = std::max(phase.peak_rss_kib, dz::bench::rss_anon_kib(daemon.pid()));
    if (i == pair_after) {
      const auto start = Clock::now();
      const bool paired = co_await daemon.pair_new_phone("Flood phone " + std::to_string(phase.heartbeat_us.size()));
      if (paired) phase.pair_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
}

Phase g_idle;
std::vector<double> g_health_ms;
Phase g_flood;
long g_idle_rss_kib = 0;
long g_after_rss_kib = 0;
bool g_ran = false;

void run_flood_once(benchmark::State& state) {
  if (g_ran) return;
  g_ran = true;
  const std::vector<int> cpus = dz::bench::own_processors();
  if (cpus.size() < 3) {
    state.SkipWithError("needs three processors: two for serve, the rest for the relay and the phones");
    return;
  }
  // Threads started from here on (the relay's among them) inherit this.
  dz::bench::pin_this_thread(std::vector<int>(cpus.begin() + 2, cpus.end()));
  dz::test::TestRelayOptions options;
  options.record_frames = false;
  dz::test::TestRelay relay(options);
  dz::test::ScopedTempDir dir;
  const auto secret = dir.path() / "relay-secret";
  dz::test::write_file(secret, relay.options().secret, 0600);
  dz::bench::Daemon daemon({"--relay-url", relay.url(), "--relay-route-id", relay.options().route_id,
                            "--relay-secret-file", secret.string()},
                           "remote opaque relay connected", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
  if (!daemon.ready()) {
    state.SkipWithError("serve did not pair a phone through the relay");
    return;
  }
  auto phone = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
  if (!phone) {
    state.SkipWithError("resume failed");
    return;
  }
  // serve logs each flood peer's end: its output is read throughout, or the
  // pipe would fill and hold serve's logging (and with it every worker).
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    while (reading) (void)daemon.wait_for_output("\x01", std::chrono::milliseconds(20));
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      thread.join();
    }
  } join{reading, drain};
  auto timed = [&](Phase& phase, std::function<bool()> done) {
    const double cpu0 = dz::bench::process_cpu_seconds(daemon.pid());
    const auto start = Clock::now();
    dz::test::run_task(dz::test::shared_io_context(), run_phase(daemon, *phone, phase, std::move(done), 400),
                       std::chrono::seconds(300));
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.cores = (dz::bench::process_cpu_seconds(daemon.pid()) - cpu0) / phase.seconds;
  };
  // Baseline: the same exchanges for two seconds with no flood; the memory
  // before the flood is read after it, everything the phone touches warm.
  const auto idle_end = Clock::now() + std::chrono::seconds(2);
  timed(g_idle, [&] { return Clock::now() >= idle_end; });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_idle_rss_kib = dz::bench::rss_anon_kib(daemon.pid());

  relay.flood_opens(kFloodPeers, kFloodBatch, true);
  std::atomic<bool> probing{true};
  std::thread prober([&] {
    while (probing) {
      g_health_ms.push_back(dz::bench::health_probe_ms(daemon.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  timed(g_flood, [&] { return relay.wait_for_flood_sent(std::chrono::milliseconds(0)); });
  probing = false;
  prober.join();
  if (!relay.wait_for_flood_sent(std::chrono::seconds(120))) {
    state.SkipWithError("the flood did not finish");
    return;
  }
  // The peers' sessions wind down, then memory is read again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  g_after_rss_kib = dz::bench::rss_anon_kib(daemon.pid());
  std::printf("flood: %d peers in %.1f s, serve's Closes seen %d, %ld cores on this machine\n", kFloodPeers,
              g_flood.seconds, relay.flood_closes(), sysconf(_SC_NPROCESSORS_ONLN));
}

void report_counters(benchmark::State& state) {
  state.counters["idle_hb_p99_ms"] = percentile(g_idle.heartbeat_us, 0.99) / 1000.0;
  state.counters["flood_hb_p99_ms"] = percentile(g_flood.heartbeat_us, 0.99) / 1000.0;
  state.counters["idle_pair_ms"] = g_idle.pair_ms;
  state.counters["flood_pair_ms"] = g_flood.pair_ms;
  state.counters["idle_cores"] = g_idle.cores;
  state.counters["flood_cores"] = g_flood.cores;
  state.counters["flood_s"] = g_flood.seconds;
  state.counters["peak_above_idle_mb"] = static_cast<double>(g_flood.peak_rss_kib - g_idle_rss_kib) / 1024.0;
  state.counters["after_above_idle_mb"] = static_cast<double>(g_after_rss_kib - g_idle_rss_kib) / 1024.0;
  state.counters["health_max_ms"] = g_health_ms.empty() ? 0 : *std::max_element(g_health_ms.begin(), g_health_ms.end());
}

void BM_FloodHeartbeatP99(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty()) return;
  report_counters(state);
  dz::bench::report_goal(state, "relay Open flood: admitted phone's heartbeat p99 vs 50 ms",
                         percentile(g_flood.heartbeat_us, 0.99) / 50000.0, 1.0, dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodHeartbeatP99)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodNewPhonePairs(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty()) return;
  report_counters(state);
  // A phone that did not pair counts as far over the bound.
  const double ms = g_flood.pair_ms < 0 ? 1e6 : g_flood.pair_ms;
  dz::bench::report_goal(state, "relay Open flood: a new phone pairs, vs 1 s", ms / 1000.0, 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodNewPhonePairs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodPeakMemory(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty()) return;
  report_counters(state);
  dz::bench::report_goal(state, "relay Open flood: resident memory above idle at its peak vs 64 MB",
                         static_cast<double>(g_flood.peak_rss_kib - g_idle_rss_kib) / (64.0 * 1024.0), 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodCpu(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty()) return;
  report_counters(state);
  dz::bench::report_goal(state, "relay Open flood: serve's CPU in cores vs 1", g_flood.cores, 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodMemoryAfter(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty()) return;
  report_counters(state);
  dz::bench::report_goal(state, "relay Open flood: resident memory after it above before it vs 4 MB",
                         static_cast<double>(g_after_rss_kib - g_idle_rss_kib) / (4.0 * 1024.0), 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodMemoryAfter)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodHealthProbe(benchmark::State& state) {
  for (auto _ : state) run_flood_once(state);
  if (g_flood.heartbeat_us.empty() || g_health_ms.empty()) return;
  report_counters(state);
  dz::bench::report_goal(state, "relay Open flood: slowest health probe vs 100 ms",
                         *std::max_element(g_health_ms.begin(), g_health_ms.end()) / 100.0, 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_FloodHealthProbe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
