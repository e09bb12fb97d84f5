// Change detection of the real tavrin-wsl-bridge over real tmux.
//
// BM_KeystrokeToSessionChanged: a wait_for_change is held, one character
// appears on the pane's terminal (written straight to its tty, as an echoed
// keystroke would be, so that starting a process does not count) and the
// time to the session_changed reply is measured.
//
// BM_IdleWatchedSessionCpu: a session without output is watched the way the
// daemon's live pump does (back-to-back 5-second long polls); the CPU time
// of the bridge, its tmux clients and the tmux server is divided by wall
// time.
//
// Both are costs a user feels directly, so each goal is an absolute bound
// and its table ratio is the figure over the bound (met at most 1): the
// reply's median under 60 ms, the idle watch under 0.5 % of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_goal.h"
#include "bridge_harness.h"

namespace {

namespace cmd = dz::wsl_bridge::command;
namespace pl = dz::wsl_bridge::payload;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

dz::TaskSpec spec(dz::AgentProvider provider, std::string session, const dz::test::BridgeHarness& h) {
  return dz::TaskSpec{std::move(session), provider, "bench", h.home().string(), std::nullopt,
                      dz::CodexPermissionMode::Inherit};
}

// utime + stime (+ reaped children when asked) of a process, in seconds.
double cpu_seconds(pid_t pid, bool with_children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; rest >> t;) f.push_back(t);
  // f[0] is field 3; utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (with_children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_KeystrokeToSessionChanged(benchmark::State& state) {
  dz::test::BridgeHarness h;
  h.call_ok<pl::SessionState>(cmd::StartSession{spec(dz::AgentProvider::Claude, "claude-bench", h)});
  pl::SessionChanged last = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-bench", 0, 5000});
  std::vector<double> samples;
  char key = 'a';
  auto tty_path = h.tmux({"display-message", "-p", "-t", "=claude-bench:", "#{pane_tty}"});
  int tty = tty_path ? ::open(tty_path->substr(0, tty_path->find('\n')).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
  if (tty < 0) {
    state.SkipWithError("no pane terminal");
    return;
  }
  for (auto _ : state) {
    // Settle: drain changes until a wait times out unchanged.
    for (;;) {
      pl::SessionChanged c = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-bench", last.sequence, 150});
      last = c;
      if (!c.changed) break;
    }
    std::string id = h.send(cmd::WaitForChange{"claude-bench", last.sequence, 5000});
    std::this_thread::sleep_for(30ms);  // let the bridge start waiting
    auto t0 = Clock::now();
    if (::write(tty, &key, 1) != 1) {
      state.SkipWithError("cannot write to the pane's terminal");
      return;
    }
    auto r = h.reply(id, 8s);
    auto t1 = Clock::now();
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    if (!r || !r->ok) {
      state.SkipWithError("no session_changed reply");
      return;
    }
    last = std::get<pl::SessionChanged>(*r->payload);
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  ::close(tty);
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["max_ms"] = samples.back();
  dz::bench::report_goal(state, "keystroke to session_changed median vs 60 ms", median / 60.0, 1.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_KeystrokeToSessionChanged)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_IdleWatchedSessionCpu(benchmark::State& state) {
  dz::test::BridgeHarness h;
  h.call_ok<pl::SessionState>(cmd::StartSession{spec(dz::AgentProvider::Qwen, "qwen-idle", h)});
  pl::SessionChanged last = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"qwen-idle", 0, 5000});
  std::this_thread::sleep_for(500ms);
  pid_t server = h.tmux_server_pid();
  for (auto _ : state) {
    double before = cpu_seconds(h.pid(), true) + cpu_seconds(server, false);
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(state.range(0))) {
      last = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"qwen-idle", last.sequence, 5000});
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double used = cpu_seconds(h.pid(), true) + cpu_seconds(server, false) - before;
    const double percent = 100.0 * used / wall;
    state.counters["cpu_percent_of_core"] = percent;
    state.SetIterationTime(wall);
    // The bound stays a constant: idling has no baseline to run beside it
    // (a baseline that does nothing costs nothing, and any ratio to zero is
    // meaningless), and the share of a core is what the owner's battery and
    // fan feel whatever the machine.
    dz::bench::report_goal(state, "idle watched session CPU vs 0.5 % of one core (absolute: idling has no baseline)",
                           percent / 0.5, 1.0, dz::bench::Goal::at_most);
  }
}
BENCHMARK(BM_IdleWatchedSessionCpu)->Arg(30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The harness finds the bridge program next to this executable.
  if (!std::getenv("DZ_BIN_DIR")) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string dir(self, static_cast<std::size_t>(n));
      ::setenv("DZ_BIN_DIR", dir.substr(0, dir.rfind('/')).c_str(), 1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
