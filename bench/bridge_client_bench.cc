// Round trip of one request through the bridge client and a bridge process
// (ping -> pong), as every daemon component pays it. Goal: median under
// 50 us.
//
// BM_PingRoundTrip: one request at a time, as the self-test sends them.
// BM_PingRoundTripConcurrent: 8 requests in flight from 8 tasks, as the
// live pumps and phone operations overlap; the time is per batch of 400.
//
// The fake bridge answers in about 20 us over a plain blocking pipe, so with
// it the figures show the client's own share.
//
// Each iteration runs a batch inside the runtime and times every request
// with the monotonic clock, so the runtime's hand-over to the benchmark
// thread is not counted; median_us and p99_us are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "wsl_bridge/bridge_client.h"

namespace {

namespace wb = dz::wsl_bridge;
using Clock = std::chrono::steady_clock;

std::string bridge_program() {
  const char* p = std::getenv("DZ_BRIDGE_BENCH_PROGRAM");
  return p && *p ? p : DZ_BRIDGE_BENCH_PROGRAM;
}

struct Connected {
  dz::Runtime rt;
  std::shared_ptr<wb::BridgeClient> client;
  explicit Connected(std::size_t workers) : rt(workers) {
    rt.block_on([this]() -> dz::Task<void> {
      auto c = co_await wb::connect_bridge_client(wb::direct_bridge_command(bridge_program()));
      if (c) client = *c;
    }());
  }
  ~Connected() {
    if (client) rt.block_on(wb::shutdown_bridge_client(client));
  }
};

// Sends `count` pings one after the other, appending each latency in us.
dz::Task<bool> ping_sequence(std::shared_ptr<wb::BridgeClient> client, int count, std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    wb::BridgeCommand ping = wb::command::Ping{};
    auto start = Clock::now();
    auto reply = co_await wb::send_bridge_request(client, std::move(ping));
    auto end = Clock::now();
    if (!reply || !std::holds_alternative<wb::payload::Pong>(*reply)) co_return false;
    out.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return true;
}

void report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_PingRoundTrip(benchmark::State& state) {
  Connected bridge(static_cast<std::size_t>(state.range(0)));
  if (!bridge.client) return state.SkipWithError(("cannot start " + bridge_program()).c_str());
  constexpr int kBatch = 200;
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<double> batch;
    bool ok = false;
    bridge.rt.block_on([&]() -> dz::Task<void> { ok = co_await ping_sequence(bridge.client, kBatch, batch); }());
    if (!ok) return state.SkipWithError("ping failed");
    double total = 0;
    for (double us : batch) total += us;
    state.SetIterationTime(total / 1e6);
    samples.insert(samples.end(), batch.begin(), batch.end());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  report(state, samples);
}
// The argument is the number of runtime workers: with more than one, the
// reply usually resumes its request on another thread.
BENCHMARK(BM_PingRoundTrip)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PingRoundTripConcurrent(benchmark::State& state) {
  Connected bridge(2);
  if (!bridge.client) return state.SkipWithError(("cannot start " + bridge_program()).c_str());
  constexpr int kTasks = 8;
  constexpr int kEach = 50;
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kTasks);
    int ok = 0;
    auto start = Clock::now();
    bridge.rt.block_on([&]() -> dz::Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b, c, d, e, f, g, h] =
          co_await (ping_sequence(bridge.client, kEach, per[0]) && ping_sequence(bridge.client, kEach, per[1]) &&
                    ping_sequence(bridge.client, kEach, per[2]) && ping_sequence(bridge.client, kEach, per[3]) &&
                    ping_sequence(bridge.client, kEach, per[4]) && ping_sequence(bridge.client, kEach, per[5]) &&
                    ping_sequence(bridge.client, kEach, per[6]) && ping_sequence(bridge.client, kEach, per[7]));
      ok = a + b + c + d + e + f + g + h;
    }());
    auto wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok != kTasks) return state.SkipWithError("ping failed");
    state.SetIterationTime(wall);
    for (auto& p : per) samples.insert(samples.end(), p.begin(), p.end());
  }
  // items_per_second is the request throughput at this concurrency.
  state.SetItemsProcessed(state.iterations() * kTasks * kEach);
  report(state, samples);
}
BENCHMARK(BM_PingRoundTripConcurrent)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
