// Giving a flood's memory back: how much stays resident after it, and how
// long the loops stall while it is given back, for each way the daemon
// could return it:
//  - glibc, malloc_trim(0) on a loop (the baseline: how serve trimmed);
//  - glibc, nothing given back: the stalls the machine itself causes;
//  - glibc, malloc_trim(0) on another thread (the blocking pool's way);
//  - jemalloc (libjemalloc2), its background threads purging freed pages
//    over a decay time, nothing called by the daemon;
//  - mimalloc (libmimalloc2.0), its own delayed purging, nothing called.
// Each runs in a child process of its own (the allocator is the process's,
// put in place with LD_PRELOAD), pinned to two processors like serve in
// the flood benchmarks, with two "loops": threads that wake every
// millisecond, do a heartbeat's allocations (a few small blocks and a
// sealed message's 61 KiB buffer) and note how late they woke. The flood:
// each loop opens 20,000 sessions of a few KiB in blocks of mixed sizes,
// 2,000 alive at a time, one block in 512 outliving its session (as the
// records that stay behind a flood do), then frees them. Measured for 3 s
// after the flood's end: the longest stall of either loop, and the
// resident memory above what it was before the flood. The children run one
// after another, the baseline first, so all see the same machine.
// Goals: the longest stall vs 5 ms ("a few milliseconds"), and the memory
// left 3 s after the flood vs the baseline's, for the way serve uses.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionsPerLoop = 20000;
constexpr int kAliveAtOnce = 2000;
constexpr int kOutliveOneIn = 512;
constexpr auto kWatchAfter = std::chrono::seconds(3);
constexpr double kStallBoundMs = 5.0;

struct Variant {
  const char* name;
  const char* preload;  // nullptr: glibc
  const char* env;      // one more VAR=value, or nullptr
  enum class Trim { on_loop, off_loop, none } trim;
};

// jemalloc: background threads purge; freed pages decay within 1 s and are
// returned at once rather than marked lazily free (which would stay
// resident until the kernel is short of memory).
constexpr std::array<Variant, 5> kVariants = {{
    {"glibc, trim on a loop", nullptr, nullptr, Variant::Trim::on_loop},
    {"glibc, no trim (the floor)", nullptr, nullptr, Variant::Trim::none},
    {"glibc, trim off the loops", nullptr, nullptr, Variant::Trim::off_loop},
    {"jemalloc, background purge", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
     "MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0", Variant::Trim::none},
    {"mimalloc, delayed purge", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2", nullptr, Variant::Trim::none},
}};

long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, pages = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &pages);
  std::fclose(f);
  return read == 2 ? pages * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

struct Figures {
  double stall_ms = -1;
  double left_mib = -1;
  double peak_mib = -1;
  double trim_ms = 0;
};

// One loop: a heartbeat's allocations every millisecond; during the flood
// it also opens and frees its sessions.
class Loop {
 public:
  explicit Loop(unsigned seed) : rng_(seed) {}

  void flood() {
    std::vector<std::vector<void*>> alive(kAliveAtOnce);
    std::uniform_int_distribution<int> size(64, 8192);
    for (int s = 0; s < kSessionsPerLoop; ++s) {
      std::vector<void*>& slot = alive[s % kAliveAtOnce];
      for (void* p : slot) std::free(p);
      slot.clear();
      for (int b = 0; b < 6; ++b) {
        void* p = std::malloc(static_cast<std::size_t>(size(rng_)));
        std::memset(p, 1, 64);
        if (rng_() % kOutliveOneIn == 0) {
          kept_.push_back(p);
        } else {
          slot.push_back(p);
        }
      }
      if (s % 64 == 0) heartbeat();
    }
    for (auto& slot : alive) {
      for (void* p : slot) std::free(p);
    }
  }

  void heartbeat() {
    std::array<void*, 4> held{};
    held[0] = std::malloc(96);
    held[1] = std::malloc(512);
    held[2] = std::malloc(2048);
    held[3] = std::malloc(61 * 1024);
    for (void* p : held) std::memset(p, 2, 64);
    for (void* p : held) std::free(p);
  }

  // Wakes every millisecond until `until`; the longest lateness.
  double tick_until(Clock::time_point until, const std::atomic<bool>* trim_now) {
    double worst = 0;
    auto next = Clock::now();
    while (Clock::now() < until) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      const auto woke = Clock::now();
      worst = std::max(worst, std::chrono::duration<double, std::milli>(woke - next).count());
      if (trim_now && trim_now->load()) {
        const auto t0 = Clock::now();
        (void)malloc_trim(0);
        trim_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        trim_now = nullptr;
      }
      heartbeat();
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - woke).count());
      if (Clock::now() > next + std::chrono::milliseconds(1)) next = Clock::now();
    }
    return worst;
  }

  double trim_ms = 0;

 private:
  std::mt19937 rng_;
  std::vector<void*> kept_;
};

void pin_to_two() {
  cpu_set_t given;
  CPU_ZERO(&given);
  if (sched_getaffinity(0, sizeof(given), &given) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &given)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  (void)sched_setaffinity(0, sizeof(two), &two);
}

int run_child(const Variant& v) {
  pin_to_two();
  // serve's setting: sealed messages' buffers stay in the arenas.
  if (!v.preload) mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  std::array<Loop, 2> loops{Loop(1), Loop(2)};
  const long idle = resident_kib();
  std::array<std::thread, 2> threads;
  for (std::size_t i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { loops[i].flood(); });
  for (auto& t : threads) t.join();
  const long peak = resident_kib();

  const auto until = Clock::now() + kWatchAfter;
  std::atomic<bool> trim_now = v.trim == Variant::Trim::on_loop;
  std::array<double, 2> stalls{};
  for (std::size_t i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] { stalls[i] = loops[i].tick_until(until, i == 0 ? &trim_now : nullptr); });
  }
  double trim_ms = 0;
  if (v.trim == Variant::Trim::off_loop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = Clock::now();
    (void)malloc_trim(0);
    trim_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  for (auto& t : threads) t.join();
  if (v.trim == Variant::Trim::on_loop) trim_ms = loops[0].trim_ms;
  const long left = resident_kib();
  std::printf("%.3f %.3f %.3f %.3f\n", std::max(stalls[0], stalls[1]), (left - idle) / 1024.0,
              (peak - idle) / 1024.0, trim_ms);
  return 0;
}

Figures run_variant(std::size_t index) {
  const Variant& v = kVariants[index];
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "MALLOC_CONF=", 12) != 0) env_text.emplace_back(*e);
  }
  if (v.preload) env_text.push_back(std::string("LD_PRELOAD=") + v.preload);
  if (v.env) env_text.emplace_back(v.env);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string arg = "--heap-child=" + std::to_string(index);
  std::array<char*, 3> argv{self.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Figures f;
  if (spawned == 0) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      (void)std::sscanf(text.c_str(), "%lf %lf %lf %lf", &f.stall_ms, &f.left_mib, &f.peak_mib, &f.trim_ms);
    }
  }
  close(out[0]);
  return f;
}

void BM_HeapReturn(benchmark::State& state) {
  constexpr std::size_t kChosen = 3;  // what serve uses
  std::array<Figures, kVariants.size()> figures{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < kVariants.size(); ++i) figures[i] = run_variant(i);
  }
  std::printf("%-28s %10s %10s %12s %10s\n", "way", "stall ms", "trim ms", "peak MiB", "left MiB");
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    std::printf("%-28s %10.2f %10.2f %12.1f %10.1f\n", kVariants[i].name, figures[i].stall_ms, figures[i].trim_ms,
                figures[i].peak_mib, figures[i].left_mib);
  }
  const Figures& base = figures[0];
  const Figures& chosen = figures[kChosen];
  state.counters["baseline_stall_ms"] = base.stall_ms;
  state.counters["stall_ms"] = chosen.stall_ms;
  state.counters["baseline_left_mib"] = base.left_mib;
  state.counters["left_mib"] = chosen.left_mib;
  dz::bench::report_goal(state, "longest loop stall giving a flood back vs 5 ms", chosen.stall_ms / kStallBoundMs,
                         1.0, dz::bench::Goal::at_most);
}
BENCHMARK(BM_HeapReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeapLeft(benchmark::State& state) {
  constexpr std::size_t kChosen = 3;
  Figures base, chosen;
  for (auto _ : state) {
    base = run_variant(0);
    chosen = run_variant(kChosen);
  }
  // The baseline's trim leaves little; the chosen way may keep up to a
  // MiB more (its decay's tail) and still count as near idle.
  const double ratio = (chosen.left_mib + 1.0) / (std::max(base.left_mib, 0.0) + 1.0);
  state.counters["baseline_left_mib"] = base.left_mib;
  state.counters["left_mib"] = chosen.left_mib;
  dz::bench::report_goal(state, "memory left 3 s after a flood vs trimming's (+1 MiB each)", ratio, 2.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_HeapLeft)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--heap-child=", 13) == 0) {
      const std::size_t index = static_cast<std::size_t>(std::atoi(argv[i] + 13));
      if (index >= kVariants.size()) return 2;
      return run_child(kVariants[index]);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
