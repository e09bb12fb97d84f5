// Task create, update and list and device commands through the stores, on a
// real database file with the stores' pragmas (WAL, synchronous FULL). The
// floor of a create is BareInsert: the same row inserted between BEGIN
// IMMEDIATE and COMMIT on the same file, without the store machinery, run
// alternately with the store in the same benchmark.
//
// Each benchmark runs its loop inside one coroutine on the runtime, so the
// figures include the blocking-pool round trip of every operation. Arguments
// are built before the co_await (GCC 12 destroys temporaries built inside a
// co_await operand twice).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "platform/blocking_pool.h"
#include "platform/runtime.h"
#include "storage/device_store.h"
#include "storage/task_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

dz::Runtime& runtime() {
  static dz::Runtime* rt = new dz::Runtime(2);
  return *rt;
}

/// A fresh directory beside the benchmark's executable, so on the build's
/// disk (not tmpfs) wherever it is run from; removed at the end.
struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::read_symlink("/proc/self/exe").parent_path() / "storage-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~BenchDir() { fs::remove_all(path); }
  fs::path path;
};

// "task-000042": every id of one length.
std::string fmt_id(long i) {
  std::string n = std::to_string(i);
  return "task-" + std::string(n.size() < 6 ? 6 - n.size() : 0, '0') + n;
}

dz::ManagedTask task(long i) {
  dz::ManagedTask t;
  t.id = fmt_id(i);
  t.spec.session = "codex-project-" + std::to_string(i);
  t.spec.project_name = "project";
  t.spec.working_directory = "/home/user/src/project";
  t.status = dz::TaskStatus::Stopped;
  t.detail = "";
  t.created_at_ms = 1700000000000 + i;
  t.updated_at_ms = 1700000000000 + i;
  return t;
}

// A second connection on the store's file, with the production pragmas,
// that inserts a task row between BEGIN IMMEDIATE and COMMIT, all three
// statements prepared once: the floor a task create is measured against.
class BareInsert {
 public:
  explicit BareInsert(const fs::path& file) {
    // As the stores open theirs: one thread at a time, so without SQLite's
    // own mutex.
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA busy_timeout = 5000;", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO managed_tasks (id, session, provider, project_name, working_directory, "
                       "resume_command, codex_permission_mode, status, detail, created_at_ms, updated_at_ms) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
  }
  ~BareInsert() {
    for (sqlite3_stmt* s : {insert_, begin_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // One row; false on any failure.
  bool insert(const dz::ManagedTask& t) { return begin() && row(t) && commit(); }

  // Many rows in one transaction (to fill a table quickly).
  bool insert_all(const std::vector<dz::ManagedTask>& tasks) {
    if (!begin()) return false;
    for (const dz::ManagedTask& t : tasks) {
      if (!row(t)) return false;
    }
    return commit();
  }

 private:
  static bool run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
  bool begin() { return run(begin_); }
  bool commit() { return run(commit_); }
  bool row(const dz::ManagedTask& t) {
    auto text = [this](int i, std::string_view v) {
      sqlite3_bind_text(insert_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    text(1, t.id);
    text(2, t.spec.session);
    text(3, dz::wire_name(t.spec.provider));
    text(4, t.spec.project_name);
    text(5, t.spec.working_directory);
    sqlite3_bind_null(insert_, 6);
    text(7, dz::wire_name(t.spec.codex_permission_mode));
    text(8, dz::wire_name(t.status));
    text(9, t.detail);
    sqlite3_bind_int64(insert_, 10, t.created_at_ms);
    sqlite3_bind_int64(insert_, 11, t.updated_at_ms);
    return run(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Task create through the store (the session check and the insert in one
// write transaction, on the blocking pool) against the bare insert of the
// same row. Rounds of kPerRound creates alternate with rounds of bare
// inserts, first one then the other, so both see the same disk; the goal
// is the median of the rounds' ratios.
void BM_TaskCreate(benchmark::State& state) {
  constexpr int kRounds = 31;
  constexpr int kPerRound = 16;
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  BareInsert bare(dir.path / "tavrin.db");
  std::vector<double> ratios, store_us, bare_us;
  long next = 0;
  bool ok = true;
  auto store_round = [&]() -> dz::Task<void> {
    for (int i = 0; i < kPerRound; ++i) {
      // Ids of one length on both sides: the same row but for its key.
      dz::ManagedTask t = task(next++);
      auto r = co_await store->create_task(std::move(t));
      ok = ok && r.ok();
    }
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      double s = 0;
      double b = 0;
      auto time_store = [&] {
        const auto t0 = Clock::now();
        runtime().block_on(store_round());
        s = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
      };
      auto time_bare = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kPerRound; ++i) ok = ok && bare.insert(task(next++));
        b = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
      };
      if (round % 2 == 0) {
        time_store();
        time_bare();
      } else {
        time_bare();
        time_store();
      }
      store_us.push_back(s);
      bare_us.push_back(b);
      ratios.push_back(s / b);
    }
  }
  if (!ok) {
    state.SkipWithError("insert failed");
    return;
  }
  state.counters["create_us"] = median(store_us);
  state.counters["bare_us"] = median(bare_us);
  dz::bench::report_goal(state, "task create vs bare BEGIN IMMEDIATE ... COMMIT", median(ratios), 2.0,
                         dz::bench::Goal::at_most);
}
BENCHMARK(BM_TaskCreate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What every store operation pays besides its SQL: a job handed to the
// blocking pool and the caller resumed on its executor.
void BM_BlockingRoundTrip(benchmark::State& state) {
  auto loop = [&]() -> dz::Task<void> {
    for (auto _ : state) {
      auto job = [] { return 1; };
      auto r = co_await dz::run_blocking(std::move(job));
      benchmark::DoNotOptimize(r);
    }
  };
  runtime().block_on(loop());
}
BENCHMARK(BM_BlockingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TaskUpdate(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");
  auto loop = [&]() -> dz::Task<void> {
    dz::ManagedTask t = task(0);
    (void)co_await store->create_task(t);
    for (auto _ : state) {
      ++t.updated_at_ms;
      auto r = co_await store->update_task(t);
      if (!r) state.SkipWithError(r.error().display().c_str());
    }
  };
  runtime().block_on(loop());
}
BENCHMARK(BM_TaskUpdate)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole list as GET /v1/tasks and a phone's task snapshot read it, as
// the table grows (the growth axis; per_task says whether it is linear).
void BM_TaskList(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");
  std::vector<dz::ManagedTask> rows;
  for (long i = 0; i < state.range(0); ++i) rows.push_back(task(i));
  if (!store || !BareInsert(dir.path / "tavrin.db").insert_all(rows)) {
    state.SkipWithError("fill failed");
    return;
  }
  auto loop = [&]() -> dz::Task<void> {
    for (auto _ : state) {
      auto r = co_await store->list_tasks();
      if (!r || r->size() != rows.size()) state.SkipWithError("list failed");
      benchmark::DoNotOptimize(r);
    }
  };
  runtime().block_on(loop());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskList)->RangeMultiplier(10)->Range(10, 10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeviceApprove(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteDeviceStore::open(dir.path / "tavrin.db");
  auto loop = [&]() -> dz::Task<void> {
    for (int i = 0; i < 10; ++i) {
      std::string n = std::to_string(i);
      dz::DeviceCommand c = dz::DeviceCommand::Register{
          {"device-" + n, "Phone " + n, "FP-" + n, "key-" + n, dz::DeviceStatus::Pending, 1, 1}};
      (void)co_await store->apply_device_command(std::move(c));
    }
    bool approve = true;
    for (auto _ : state) {
      dz::DeviceCommand c = dz::DeviceCommand::Approve{"device-3", approve};
      auto r = co_await store->apply_device_command(std::move(c));
      if (!r) state.SkipWithError(r.error().display().c_str());
      approve = !approve;
    }
  };
  runtime().block_on(loop());
}
BENCHMARK(BM_DeviceApprove)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeviceRegister(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteDeviceStore::open(dir.path / "tavrin.db");
  auto loop = [&]() -> dz::Task<void> {
    long i = 0;
    for (auto _ : state) {
      std::string n = std::to_string(i++);
      dz::DeviceCommand c =
          dz::DeviceCommand::Register{{"device-" + n, "Phone", "FP-" + n, "key-" + n, dz::DeviceStatus::Pending, 1, 1}};
      auto r = co_await store->apply_device_command(std::move(c));
      if (!r) state.SkipWithError(r.error().display().c_str());
    }
  };
  runtime().block_on(loop());
}
// Each register also reads back the whole list, which grows with the run.
BENCHMARK(BM_DeviceRegister)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocation setting (daemon/main.cc): without it the page
  // caches that a connection drops when another one has written are handed
  // back to the kernel and faulted in again, which the daemon never pays.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
