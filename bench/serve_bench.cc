// Time from process start to the ready line of `diverez serve`, with an
// empty and with a 500-task database, and the resident memory of an idle
// daemon. Runs the release binary next to this benchmark.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "control/task_records.h"
#include "storage/task_store.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Finds the binary through the running executable's own path, so the working directory does not
// matter. readlink writes no terminator, hence the byte kept free in the buffer; if it fails, the
// result is the relative path "diverez".
fs::path diverez_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  return fs::path(buf).parent_path() / "diverez";
}

// Writes the rows straight through the store before a daemon is started on that directory. The
// store is local, so it is gone by the time serve opens the file.
void fill_tasks(const fs::path& state, int count) {
  auto store = dz::SqliteTaskStore::open(state / "tavrin.db");
  if (!store) return;
  for (int i = 0; i < count; ++i) {
    dz::ManagedTask t = dz::new_managed_task(
        dz::TaskSpec{"codex-bench-" + std::to_string(i), dz::AgentProvider::Codex, "bench", "/tmp", std::nullopt, {}});
    t.status = dz::TaskStatus::Stopped;
    (void)dz::test::run_task(dz::test::shared_io_context(), store->create_task(t));
  }
}

// Reads the kernel's figure in KiB: from "VmRSS:   51200 kB", substr(6) drops the label, and stol
// skips the blanks and stops before the unit, giving 51200. Returns -1 when the process or the
// line is missing.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void run_serve_once(benchmark::State& state, int tasks, bool measure_rss) {
  dz::test::ScopedTempDir dir;
  fs::path st = dir.path() / "state";
  fs::create_directories(st);
  if (tasks > 0) fill_tasks(st, tasks);
  dz::test::RunOptions options;
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir.path() / "keystore").string());
  // Create the identity once outside the timed runs.
  {
    dz::test::ChildProcess warm(diverez_path(), {"serve", "--bind", "127.0.0.1:0", "--state-dir", st.string()},
                                options);
    warm.wait_for_output("version=1.0.52", std::chrono::seconds(30));
    warm.send_signal(SIGINT);
    // Wait for the exit, so that the first timed daemon does not share the state directory with
    // this one.
    warm.wait(std::chrono::seconds(10));
  }
  long rss = 0;
  for (auto _ : state) {
    // The clock starts before the child is created, so spawning the process counts towards the
    // result.
    auto start = std::chrono::steady_clock::now();
    dz::test::ChildProcess p(diverez_path(), {"serve", "--bind", "127.0.0.1:0", "--state-dir", st.string()},
                             options);
    if (!p.wait_for_output("version=1.0.52", std::chrono::seconds(30))) {
      state.SkipWithError("serve did not become ready");
      break;
    }
    auto ready = std::chrono::steady_clock::now();
    // Only this span is reported, in seconds; the settling pause and the shutdown below stay out
    // of it because the benchmarks are registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
    if (measure_rss) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = rss_kib(p.pid());
    }
    p.send_signal(SIGINT);
    p.wait(std::chrono::seconds(10));
  }
  // KiB to MiB: 51200 becomes 50. The value is the last iteration's reading.
  if (measure_rss) state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

void BM_ServeReadyEmpty(benchmark::State& state) { run_serve_once(state, 0, false); }
void BM_ServeReady500Tasks(benchmark::State& state) { run_serve_once(state, 500, false); }
void BM_ServeIdleRss(benchmark::State& state) { run_serve_once(state, 0, true); }

BENCHMARK(BM_ServeReadyEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ServeReady500Tasks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ServeIdleRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
