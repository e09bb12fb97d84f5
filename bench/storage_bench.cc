// Task create, update and list and device commands through the stores, on a
// real database file with the stores' pragmas (WAL, synchronous FULL). The
// floor is BM_BareImmediateCommit: one row inserted between BEGIN IMMEDIATE
// and COMMIT on the same file, without the store machinery.
//
// Each benchmark runs its loop inside one coroutine on the runtime, so the
// figures include the blocking-pool round trip of every operation. Arguments
// are built before the co_await (GCC 12 destroys temporaries built inside a
// co_await operand twice).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/runtime.h"
#include "storage/device_store.h"
#include "storage/task_store.h"

namespace {

namespace fs = std::filesystem;

dz::Runtime& runtime() {
  static dz::Runtime* rt = new dz::Runtime(2);
  return *rt;
}

/// A fresh directory on the same disk as the build (not tmpfs), removed at
/// the end of the benchmark.
struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::current_path() / "storage-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~BenchDir() { fs::remove_all(path); }
  fs::path path;
};

dz::ManagedTask task(long i) {
  dz::ManagedTask t;
  t.id = "task-" + std::to_string(i);
  t.spec.session = "codex-project-" + std::to_string(i);
  t.spec.project_name = "project";
  t.spec.working_directory = "/home/user/src/project";
  t.status = dz::TaskStatus::Stopped;
  t.detail = "";
  t.created_at_ms = 1700000000000 + i;
  t.updated_at_ms = 1700000000000 + i;
  return t;
}

void BM_BareImmediateCommit(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");  // schema and pragmas as in production
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir.path / "tavrin.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA busy_timeout = 5000;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO managed_tasks VALUES (?1, ?2, 'codex', 'project', '/home/user/src/project', NULL, "
                     "'inherit', 'stopped', '', 1, 1)",
                     -1, &insert, nullptr);
  long i = 0;
  for (auto _ : state) {
    std::string id = "bare-" + std::to_string(i++);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_BareImmediateCommit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TaskCreate(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");
  auto loop = [&]() -> dz::Task<void> {
    long i = 0;
    for (auto _ : state) {
      dz::ManagedTask t = task(i++);
      auto r = co_await store->create_task(std::move(t));
      if (!r) state.SkipWithError(r.error().display().c_str());
    }
  };
  runtime().block_on(loop());
}
BENCHMARK(BM_TaskCreate)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

void BM_TaskList(benchmark::State& state) {
  BenchDir dir;
  auto store = dz::SqliteTaskStore::open(dir.path / "tavrin.db");
  auto loop = [&]() -> dz::Task<void> {
    for (long i = 0; i < state.range(0); ++i) {
      dz::ManagedTask t = task(i);
      (void)co_await store->create_task(std::move(t));
    }
    for (auto _ : state) {
      auto r = co_await store->list_tasks();
      if (!r) state.SkipWithError(r.error().display().c_str());
      benchmark::DoNotOptimize(r);
    }
  };
  runtime().block_on(loop());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TaskList)->Arg(10)->Arg(100)->Arg(600)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

BENCHMARK_MAIN();
