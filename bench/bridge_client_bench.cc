// Round trip of one request through the bridge client and the real bridge
// program (ping -> pong), as every daemon component pays it.
//
// BM_PingRoundTrip: the goal. One request at a time on a one-worker
// runtime, through the bridge client to the real bridge, beside the same
// client connected to a minimal echo child (bridge_echo_child: reads a
// request line, writes a fixed reply line, nothing else), spawned the same
// way and spoken to over the same pipes. The goal is the bridge's median
// within 1.5x of the echo child's, so it is the bridge program's turnaround
// that counts. The floor under both, the same request line written to the
// echo child and a line read back without the client, is reported too
// (echo_median_us): the client's own share is client_echo - echo. The three
// alternate batch by batch.
//
// The benchmark and its children are pinned to one processor while it
// runs: on a virtual machine, waking a process on an idle processor costs
// tens of microseconds, and whether the kernel wakes the child where its
// parent runs comes and goes from run to run, for either child. Pinned, the
// figures are the work each round trip does.
//
// BM_PingRoundTripConcurrent: 8 requests in flight from 8 tasks on two
// workers, unpinned, as the live pumps and phone operations overlap; the
// time is per batch of 400 (no goal).
//
// Each iteration runs its batches inside the runtime and times every
// request with the monotonic clock, so the runtime's hand-over to the
// benchmark thread is not counted; medians and p99 are reported as counters.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_protocol.h"

namespace {

namespace wb = dz::wsl_bridge;
using Clock = std::chrono::steady_clock;

// The programs are built next to this benchmark (bin/), wherever it is run
// from.
std::string beside_this_executable(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// A bridge client connected to `program` on `rt`.
struct Connected {
  dz::Runtime& rt;
  std::shared_ptr<wb::BridgeClient> client;
  Connected(dz::Runtime& runtime, const char* program) : rt(runtime) {
    rt.block_on([this, program]() -> dz::Task<void> {
      auto c = co_await wb::connect_bridge_client(wb::direct_bridge_command(beside_this_executable(program)));
      if (c) client = *c;
    }());
  }
  ~Connected() {
    if (client) rt.block_on(wb::shutdown_bridge_client(client));
  }
};

// The echo child, spawned as connect_bridge_client spawns the bridge.
struct EchoChild {
  std::optional<dz::ChildProcess> child;
  std::optional<dz::PipeWriter> in;
  std::optional<dz::PipeReader> out;
  // A ping request line as the client writes it.
  std::string line;

  explicit EchoChild(const dz::Executor& ex) {
    dz::ProcessOptions options;
    options.program = beside_this_executable("bridge_echo_child");
    options.stdin_mode = dz::StdioMode::Pipe;
    options.stdout_mode = dz::StdioMode::Pipe;
    options.stderr_mode = dz::StdioMode::Inherit;
    auto spawned = dz::ChildProcess::spawn(ex, options);
    if (!spawned) return;
    in = spawned->take_stdin();
    out = spawned->take_stdout();
    child.emplace(std::move(*spawned));
    wb::BridgeRequest request = wb::new_bridge_request(wb::command::Ping{});
    wb::write_bridge_request_json(request, line);
  }
  bool ok() const { return child && in && out; }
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

dz::Task<bool> echo_sequence(EchoChild& echo, int count, std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto written = co_await echo.in->write_line(echo.line);
    if (!written) co_return false;
    dz::LineRead back = co_await echo.out->read_line(wb::kBridgeMaxLineBytes);
    auto end = Clock::now();
    if (back.status != dz::LineRead::Status::Line) co_return false;
    out.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return true;
}

double percentile(std::vector<double>& samples, int pct) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * static_cast<std::size_t>(pct) / 100];
}

// Pins the calling thread, and so every thread and child it starts, to the
// processor it runs on; restores the old set when destroyed.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    saved_ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    const int cpu = ::sched_getcpu();
    if (!saved_ok_ || cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToOneProcessor() {
    if (saved_ok_) (void)::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
};

void BM_PingRoundTrip(benchmark::State& state) {
  PinnedToOneProcessor pinned;
  dz::Runtime rt(1);
  Connected bridge(rt, "tavrin-wsl-bridge");
  if (!bridge.client) return state.SkipWithError("cannot start tavrin-wsl-bridge next to the benchmark");
  Connected minimal(rt, "bridge_echo_child");
  EchoChild echo(rt.executor());
  if (!minimal.client || !echo.ok()) return state.SkipWithError("cannot start bridge_echo_child next to the benchmark");
  constexpr int kBatch = 200;
  std::vector<double> bridge_samples;
  std::vector<double> minimal_samples;
  std::vector<double> echo_samples;
  for (auto _ : state) {
    std::vector<double> batch;
    bool ok = false;
    rt.block_on([&]() -> dz::Task<void> {
      const bool pinged = co_await ping_sequence(bridge.client, kBatch, batch);
      const bool minimal_pinged = co_await ping_sequence(minimal.client, kBatch, minimal_samples);
      const bool echoed = co_await echo_sequence(echo, kBatch, echo_samples);
      ok = pinged && minimal_pinged && echoed;
    }());
    if (!ok) return state.SkipWithError("ping failed");
    double total = 0;
    for (double us : batch) total += us;
    state.SetIterationTime(total / 1e6);
    bridge_samples.insert(bridge_samples.end(), batch.begin(), batch.end());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  const double bridge_median = percentile(bridge_samples, 50);
  const double minimal_median = percentile(minimal_samples, 50);
  const double echo_median = percentile(echo_samples, 50);
  state.counters["median_us"] = bridge_median;
  state.counters["p99_us"] = percentile(bridge_samples, 99);
  state.counters["client_echo_median_us"] = minimal_median;
  state.counters["echo_median_us"] = echo_median;
  state.counters["vs_pipe_floor"] = bridge_median / echo_median;
  dz::bench::report_goal(state, "bridge ping round trip, one worker, vs minimal echo child",
                         bridge_median / minimal_median, 1.5, dz::bench::Goal::at_most);
}
BENCHMARK(BM_PingRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PingRoundTripConcurrent(benchmark::State& state) {
  dz::Runtime rt(2);
  Connected bridge(rt, "tavrin-wsl-bridge");
  if (!bridge.client) return state.SkipWithError("cannot start tavrin-wsl-bridge next to the benchmark");
  constexpr int kTasks = 8;
  constexpr int kEach = 50;
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kTasks);
    int ok = 0;
    auto start = Clock::now();
    // The eight sequences run on a strand, as a connection's requests do:
    // their parallel group is only safe on a serial executor (see
    // platform/runtime.h). The client's reader keeps the second worker.
    auto sequences = [&]() -> dz::Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b, c, d, e, f, g, h] =
          co_await (ping_sequence(bridge.client, kEach, per[0]) && ping_sequence(bridge.client, kEach, per[1]) &&
                    ping_sequence(bridge.client, kEach, per[2]) && ping_sequence(bridge.client, kEach, per[3]) &&
                    ping_sequence(bridge.client, kEach, per[4]) && ping_sequence(bridge.client, kEach, per[5]) &&
                    ping_sequence(bridge.client, kEach, per[6]) && ping_sequence(bridge.client, kEach, per[7]));
      ok = a + b + c + d + e + f + g + h;
    };
    rt.block_on(boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), sequences(),
                                      boost::asio::use_awaitable));
    auto wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok != kTasks) return state.SkipWithError("ping failed");
    state.SetIterationTime(wall);
    for (auto& p : per) samples.insert(samples.end(), p.begin(), p.end());
  }
  // items_per_second is the request throughput at this concurrency.
  state.SetItemsProcessed(state.iterations() * kTasks * kEach);
  state.counters["median_us"] = percentile(samples, 50);
  state.counters["p99_us"] = percentile(samples, 99);
}
BENCHMARK(BM_PingRoundTripConcurrent)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
