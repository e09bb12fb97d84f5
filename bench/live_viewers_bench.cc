// The live terminal mirror as viewers and sessions grow: 1, 4 and 8 viewers
// per session (8 is the most a session admits) times 1, 10 and 50 watched
// sessions.
//
// One round: every session gets a new screen with one character changed
// (the hub computes its patch and broadcasts one event), and the round ends
// when every viewer of every session has received it. Viewers are
// coroutines on a two-worker runtime, each waiting on next_live_event as
// the desktop's live stream and the phones' terminal feeds do.
//
// Reported per round: us_per_update (round time / sessions) and
// us_per_delivery (round time / (sessions x viewers)). The growth is linear
// when us_per_delivery stays flat across the grid.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "live/live_hub.h"
#include "platform/runtime.h"

namespace {

namespace live = dz::live;
using Clock = std::chrono::steady_clock;

// An 80 x 24 screen of text whose character `at` is `c` (upper-case letters
// never occur in it otherwise, so two rounds always differ).
std::string screen(std::size_t at, char c) {
  std::string s;
  for (int row = 0; row < 24; ++row) {
    std::string line = "$ build step " + std::to_string(row) + " ";
    line.resize(80, '.');
    s += line;
    if (row + 1 < 24) s += '\n';
  }
  std::size_t i = at % s.size();
  if (s[i] == '\n') ++i;
  s[i] = c;
  return s;
}

struct alignas(64) Seen {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> faults{0};  // lagged or closed before the end
};

dz::Task<void> view(live::LiveSubscription sub, Seen& seen, const std::atomic<bool>& stop) {
  for (;;) {
    live::LiveRecv r = co_await live::next_live_event(sub);
    if (r.kind != live::LiveRecv::Kind::Event) {
      seen.faults.fetch_add(1);
      co_return;
    }
    seen.events.fetch_add(1, std::memory_order_release);
    if (stop.load(std::memory_order_acquire)) co_return;
  }
}

void BM_LiveUpdateToEveryViewer(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int viewers = static_cast<int>(state.range(1));
  dz::Runtime rt(2);
  live::LiveHub hub;
  std::vector<std::string> names;
  for (int s = 0; s < sessions; ++s) {
    names.push_back("codex-project-" + std::to_string(s));
    (void)hub.update_live_screen(names.back(), screen(0, '.'), true);
  }
  std::vector<Seen> seen(static_cast<std::size_t>(sessions * viewers));
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> done;
  for (int s = 0; s < sessions; ++s) {
    for (int v = 0; v < viewers; ++v) {
      // Joined up to date: no snapshot to replay, only what comes next.
      auto sub = hub.subscribe_live(names[static_cast<std::size_t>(s)], 1);
      if (!sub) return state.SkipWithError("cannot subscribe");
      done.push_back(boost::asio::co_spawn(rt.executor(),
                                           view(std::move(*sub), seen[static_cast<std::size_t>(s * viewers + v)], stop),
                                           boost::asio::use_future));
    }
  }

  auto all_received = [&](std::uint64_t rounds) {
    for (Seen& x : seen) {
      while (x.events.load(std::memory_order_acquire) < rounds) {
        if (x.faults.load() != 0) return false;
        std::this_thread::yield();
      }
    }
    return true;
  };
  std::uint64_t rounds = 0;
  double seconds = 0;
  for (auto _ : state) {
    ++rounds;
    const auto start = Clock::now();
    for (const std::string& name : names) (void)hub.update_live_screen(name, screen(rounds, static_cast<char>('A' + rounds % 26)), true);
    if (!all_received(rounds)) return state.SkipWithError("a viewer lost events");
    const double round = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(round);
    seconds += round;
  }
  // One more event each, so that every viewer sees the stop and ends.
  stop = true;
  ++rounds;
  for (const std::string& name : names) (void)hub.update_live_screen(name, screen(rounds, static_cast<char>('A' + rounds % 26)), true);
  for (auto& d : done) d.get();

  const double per_round = seconds / static_cast<double>(state.iterations());
  state.counters["us_per_update"] = per_round * 1e6 / sessions;
  state.counters["us_per_delivery"] = per_round * 1e6 / (sessions * viewers);
  state.SetItemsProcessed(state.iterations() * sessions * viewers);
}
BENCHMARK(BM_LiveUpdateToEveryViewer)
    ->ArgsProduct({{1, 10, 50}, {1, 4, 8}})
    ->ArgNames({"sessions", "viewers"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
