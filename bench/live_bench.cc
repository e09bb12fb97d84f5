// The live terminal mirror's two costs that users feel:
//  - the size and cost of the patch for a one-character change on a full
//    240x80 screen (it must grow with the change, not the screen);
//  - the latency from send_text to the patch showing the echo at a hub
//    subscriber, through the real task bridge, tmux, a fake agent and a
//    pump (which includes the pump's 35 ms settle pause).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "live/screen_patch.h"
#include "platform/runtime.h"
#include "test_support/agent_world.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace live = dz::live;
namespace bridge = dz::wsl_bridge;

std::string full_screen(const std::string& cell, int columns, int rows) {
  std::string row;
  for (int c = 0; c < columns; ++c) row += cell;
  std::string s;
  for (int r = 0; r < rows; ++r) s += row + (r + 1 < rows ? "\n" : "");
  return s;
}

std::size_t json_size(const live::LiveEventPtr& e) {
  std::string out;
  dz::json::Writer w(out);
  w.value(e->data);
  return out.size();
}

// arg 0: ASCII screen; arg 1: CJK screen (each cell one wide character).
void BM_PatchForOneCharacterOnAFullScreen(benchmark::State& state) {
  const std::string cell = state.range(0) == 0 ? "x" : "字";
  const std::string a = full_screen(cell, 240, 80);
  std::string b = a;
  b.replace(b.size() / 2 - (b.size() / 2) % cell.size(), cell.size(), "y");
  live::LiveHub hub;
  (void)hub.update_live_screen("s", a, true);
  auto sub = hub.subscribe_live("s", std::nullopt);
  std::size_t patch_bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    (void)hub.update_live_screen("s", flip ? b : a, true);
    while (auto r = live::try_next_live_event(*sub)) {
      if (r->kind == live::LiveRecv::Kind::Event && r->event->type == live::kScreenPatch) {
        state.PauseTiming();
        patch_bytes = json_size(r->event);
        state.ResumeTiming();
      }
    }
  }
  state.counters["screen_bytes"] = static_cast<double>(a.size());
  state.counters["patch_json_bytes"] = static_cast<double>(patch_bytes);
}
BENCHMARK(BM_PatchForOneCharacterOnAFullScreen)->Arg(0)->Arg(1);

// One fake agent in tmux behind the real bridge, one pump, one subscriber.
void BM_SendTextToPatchLatency(benchmark::State& state) {
  dz::Runtime rt(2);
  dz::test::AgentWorld world;
  live::LiveHub hub;
  auto registry = std::make_shared<live::LivePumpRegistry>();
  std::shared_ptr<bridge::BridgeClient> client;
  dz::ManagedTask task = dz::new_managed_task(dz::TaskSpec{});
  task.spec.session = "codex-bench";
  task.spec.provider = dz::AgentProvider::Codex;
  task.spec.working_directory = world.project("bench").string();

  bool ready = false;
  rt.block_on([&]() -> dz::Task<void> {
    bridge::BridgeLaunchSpec spec = world.bridge_spec();
    auto connected = co_await bridge::connect_bridge_client(std::move(spec));
    if (!connected) co_return;
    client = *connected;
    bridge::BridgeCommand start = bridge::command::StartSession{task.spec};
    auto started = co_await bridge::send_bridge_request(client, std::move(start));
    ready = started.ok();
  }());
  if (!ready) {
    state.SkipWithError("the task bridge or tmux did not start");
    return;
  }
  boost::asio::co_spawn(rt.executor(), live::run_live_pump(task.spec.session, client, hub, registry),
                        boost::asio::detached);
  bridge::ControlRuntime control(client);
  auto sub = hub.subscribe_live(task.spec.session, std::nullopt);
  std::u16string screen;

  // Applies events until the screen shows `token`.
  auto wait_for = [&](const std::string& token) -> dz::Task<bool> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (live::utf16_to_utf8(screen).find(token) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      live::LiveRecv r = co_await live::next_live_event(*sub);
      if (r.kind != live::LiveRecv::Kind::Event) continue;
      const auto& d = *r.event->data.as_object();
      if (r.event->type == live::kScreenSnapshot) {
        screen = live::utf8_to_utf16(*d.at("screen").as_string());
      } else if (r.event->type == live::kScreenPatch) {
        auto num = [&](const char* k) { return static_cast<std::size_t>(std::stoull(d.at(k).as_number()->text)); };
        screen = screen.substr(0, num("start")) + live::utf8_to_utf16(*d.at("insert").as_string()) +
                 screen.substr(num("start") + num("deleteCount"));
      }
    }
    co_return true;
  };
  rt.block_on([&]() -> dz::Task<void> { (void)co_await wait_for("codex ready"); }());

  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string token = "t" + std::to_string(100000 + n++);
    bool seen = false;
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on([&]() -> dz::Task<void> {
      auto sent = co_await control.send_terminal_text(task, token);
      seen = sent.ok() && co_await wait_for(token);
    }());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!seen) {
      state.SkipWithError("the echo never reached the subscriber");
      break;
    }
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    // Submit the line so that the next token starts on a fresh one.
    rt.block_on([&]() -> dz::Task<void> { (void)co_await control.send_terminal_key(task, 0); }());
  }
  // Where the time goes: the two bridge round trips on the path, alone.
  std::vector<double> send_ms, capture_ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    rt.block_on([&]() -> dz::Task<void> { (void)co_await control.send_terminal_text(task, "z"); }());
    auto t1 = std::chrono::steady_clock::now();
    rt.block_on([&]() -> dz::Task<void> { (void)co_await live::capture_live_screen(client, task.spec.session); }());
    auto t2 = std::chrono::steady_clock::now();
    send_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    capture_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(send_ms.begin(), send_ms.end());
  std::sort(capture_ms.begin(), capture_ms.end());
  state.counters["send_text_p50_ms"] = send_ms[send_ms.size() / 2];
  state.counters["capture_p50_ms"] = capture_ms[capture_ms.size() / 2];
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
    // A latency a user feels, so the goal is absolute: the ratio is the
    // median over the 80 ms that a keystroke's echo may take.
    dz::bench::report_goal(state, "keystroke to patch p50 vs 80 ms", ms[ms.size() / 2] / 80.0, 1.0,
                           dz::bench::Goal::at_most);
  }
  (void)world.tmux({"kill-server"});
  rt.block_on([&]() -> dz::Task<void> { co_await bridge::shutdown_bridge_client(client); }());
}
BENCHMARK(BM_SendTextToPatchLatency)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
