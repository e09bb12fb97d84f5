// Throughput and latency of the local API over loopback, beside the ceiling
// of this stack on this machine.
//
// BM_Ceiling is a minimal Beast server on the same runtime shape that answers
// every request with a constant JSON body: no guards, no router, no state.
// BM_HealthProbe and BM_TaskList drive the real HttpServer with the real
// routers and guards over real SQLite stores (20 tasks are stored; GET
// /v1/tasks reads them from the store on the blocking pool whenever a task
// was written since its last read).
//
// The load generator is our own: kConnections keep-alive connections, each a
// closed loop of one GET at a time, spread over a loop (io_context) per
// client thread as the server spreads its own, so the figures include the
// client's cost as a wrk run would. One io_context run by all the client
// threads handed each connection's steps from thread to thread, and those
// hand-offs, not the server, decided how a round went. Each run warms
// up, then counts completed requests and their latencies (from the write to
// the end of the response) for a fixed window.
//
// BM_CeilingTaskListBody is the same minimal server answering the very bytes
// GET /v1/tasks answers: the goal sets the task list against it, round by
// round (the median of the rounds' ratios), the two measured one after the
// other and which goes first swapping every round.
//
// Counters: rps (requests per second), p50_us and p99_us; for the API routes
// of_ceiling (their rps over the constant-body ceiling's, from the same run)
// and, for the task list, of_same_body. BM_TaskListGrowth adds the size
// axis: one client's request time as the list grows to 10,000 tasks.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/computer_policy.h"
#include "api/desktop_api.h"
#include "api/device_api.h"
#include "api/http_server.h"
#include "api/router.h"
#include "api/task_api.h"
#include "bench_goal.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "platform/loop_strand.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "secure_channel/e2ee_context.h"
#include "services/app_state.h"
#include "storage/device_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::use_tuple;

constexpr int kConnections = 64;
constexpr auto kWarmup = std::chrono::milliseconds(300);
constexpr auto kWindow = std::chrono::milliseconds(500);
// Odd, for a median; enough that rounds disturbed by other work on the
// machine do not move it. Short windows keep the two halves of a round's
// ratio close in time: with nine rounds of one second the task list's
// median ratio moved between 0.91 and 1.10 from run to run, with fifteen
// of half a second between 0.97 and 1.01.
constexpr int kRounds = 15;
// Tasks stored for the throughput figures.
constexpr int kListedTasks = 20;

// The processors this process may run on (a run pinned with taskset has
// fewer than the machine), split in two: the server's threads run on the
// first half, the load generator's on the rest. Left to the kernel, a
// server and a client thread that met on one processor, or moved apart,
// changed a round's figure by a third or more, and the two halves of a
// goal's ratio were measured seconds apart under different placements.
std::vector<int> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

// Half the usable processors serve, half generate load: more threads than
// processors would measure the kernel's time slicing.
std::size_t server_threads() { return std::max<std::size_t>(1, usable_processors().size() / 2); }
std::size_t client_threads() { return std::max<std::size_t>(1, usable_processors().size() / 2); }

// The calling thread (and the threads it starts later) on the server's
// processors or the client's; nothing is pinned with fewer than two.
void pin_to_half(bool server) {
  const std::vector<int> cpus = usable_processors();
  if (cpus.size() < 2) return;
  const std::size_t split = std::max<std::size_t>(1, cpus.size() / 2);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = server ? 0 : split; i < (server ? split : cpus.size()); ++i) CPU_SET(cpus[i], &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// The daemon's shape: a loop per serving thread, each connection on one.
// The workers are started from a thread of their own, pinned to the
// server's processors, and keep its placement.
dz::Runtime& server_runtime() {
  static auto* rt = [] {
    dz::Runtime* made = nullptr;
    std::thread([&made] {
      pin_to_half(true);
      made = new dz::Runtime(server_threads(), dz::Runtime::Loops::per_worker);
    }).join();
    return made;
  }();
  return *rt;
}

// ---- The ceiling: a constant answer straight from Beast ---------------------------

dz::Task<void> ceiling_connection(tcp::socket socket, std::shared_ptr<const std::string> answer) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = *answer;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

dz::Task<void> ceiling_accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> answer) {
  for (;;) {
    // Placed on the loops in turn, as the daemon's door places its own.
    auto [ec, socket] =
        co_await acceptor->async_accept(dz::make_loop_strand(dz::next_loop(acceptor->get_executor())), use_tuple);
    if (ec) co_return;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ceiling_connection(std::move(socket), answer), asio::detached);
  }
}

// A ceiling server answering `answer` to every request; its port.
std::uint16_t start_ceiling(std::string answer) {
  auto acceptor = std::make_shared<tcp::acceptor>(server_runtime().executor(),
                                                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(server_runtime().executor(),
                 ceiling_accept(acceptor, std::make_shared<const std::string>(std::move(answer))), asio::detached);
  return port;
}

// ---- The daemon's API over real stores --------------------------------------------

dz::ManagedTask stored_task(int i) {
  dz::ManagedTask t;
  t.id = "task-" + std::to_string(i);
  t.spec.session = "codex-project-" + std::to_string(i);
  t.spec.project_name = "project-" + std::to_string(i);
  t.spec.working_directory = "/home/user/src/project-" + std::to_string(i);
  t.status = i % 3 == 0 ? dz::TaskStatus::Running : dz::TaskStatus::Stopped;
  t.created_at_ms = 1'700'000'000'000 + i;
  t.updated_at_ms = 1'700'000'000'000 + i;
  return t;
}

template <class T>
T block_on(dz::Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(server_runtime().executor(), std::move(task),
                 [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
  return result.get();
}

// The daemon's API over a fresh database holding `tasks` tasks: its port and
// its task store.
struct Api {
  std::uint16_t port = 0;
  std::shared_ptr<dz::TaskStore> tasks;
};

// Fills the task table in one transaction (a store create per task would
// sync 10,000 times before the benchmark starts).
void fill_tasks(const fs::path& db, int count) {
  sqlite3* raw = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(raw,
                               "INSERT INTO managed_tasks (id, session, provider, project_name, working_directory, "
                               "codex_permission_mode, status, detail, created_at_ms, updated_at_ms) "
                               "VALUES (?1, ?2, 'codex', ?3, ?4, 'inherit', ?5, '', ?6, ?6)",
                               -1, &insert, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < count; ++i) {
    const dz::ManagedTask t = stored_task(i);
    sqlite3_bind_text(insert, 1, t.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, t.spec.session.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, t.spec.project_name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, t.spec.working_directory.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, std::string(dz::wire_name(t.status)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, t.updated_at_ms);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  ok = ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_finalize(insert);
  sqlite3_close(raw);
  if (!ok) std::abort();
}

Api start_api(int task_count) {
  static std::mutex mu;
  static auto* started = new std::map<int, Api>;
  std::lock_guard lock(mu);
  if (auto it = started->find(task_count); it != started->end()) return it->second;
  // Beside the benchmark's executable, so on the build's disk (not tmpfs)
  // wherever it is run from; kept while the process runs (its server does),
  // removed at exit.
  static auto* dirs = new std::vector<fs::path>;
  if (dirs->empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const fs::path& d : *dirs) fs::remove_all(d, ignored);
    });
  }
  std::string tmpl = (fs::read_symlink("/proc/self/exe").parent_path() / "api-bench-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  dirs->push_back(dir);
  auto devices = dz::SqliteDeviceStore::open(dir / "tavrin.db");
  auto tasks = dz::SqliteTaskStore::open(dir / "tavrin.db");
  if (!devices || !tasks) std::abort();
  fill_tasks(dir / "tavrin.db", task_count);
  auto task_store = std::make_shared<dz::SqliteTaskStore>(std::move(*tasks));
  dz::AppState state;
  state.events = std::make_shared<dz::EventBus>(512);
  state.devices = std::make_shared<dz::DeviceRegistry>(std::make_shared<dz::SqliteDeviceStore>(std::move(*devices)),
                                                       *state.events);
  state.tasks =
      std::make_shared<dz::TaskManager>(std::make_shared<dz::UnattachedTaskRuntime>(), task_store, *state.events);
  state.launcher = std::make_shared<dz::TaskLauncher>(*state.tasks, dz::CodexPermissionMode::Inherit, nullptr);
  auto keypair = dz::generate_static_keypair();
  if (!keypair) std::abort();
  dz::E2eeContext::Parts parts{std::move(*keypair), nullptr, dz::new_local_route_id(),
                               dz::local_session_url_for("127.0.0.1:0"), nullptr};
  state.e2ee = std::make_shared<dz::E2eeContext>(std::move(parts));
  state.peer_limits = std::make_shared<dz::PeerSessionLimits>(server_runtime().executor());
  dz::api::Router router = dz::api::desktop_api_router(state);
  router.merge(dz::api::device_api_router(state));
  router.merge(dz::api::task_api_router(state));
  router.merge(dz::api::computer_policy_router(state));
  auto bound = dz::api::HttpServer::bind(server_runtime().executor(), *dz::SocketAddress::parse("127.0.0.1:0"),
                                         dz::api::make_api_service(std::move(router), std::nullopt));
  if (!bound) std::abort();
  // Kept for the process's life: run() does not own the server.
  static auto* servers = new std::vector<std::shared_ptr<dz::api::HttpServer>>;
  servers->push_back(*bound);
  asio::co_spawn(server_runtime().executor(), servers->back()->run(), asio::detached);
  Api api{servers->back()->local_port(), task_store};
  started->emplace(task_count, api);
  return api;
}

std::uint16_t start_api() { return start_api(kListedTasks).port; }

// ---- Load generator ------------------------------------------------------------------

struct Load {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> errors{0};
  std::mutex mu;
  std::vector<std::uint32_t> latencies_ns;  // merged at the end
};

dz::Task<void> client_connection(tcp::endpoint endpoint, const std::string& request, Load& load) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
  if (cec) {
    ++load.errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<std::uint32_t> mine;
  mine.reserve(1 << 16);
  while (!load.stop.load(std::memory_order_relaxed)) {
    const auto t0 = Clock::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (wec) {
      ++load.errors;
      break;
    }
    http::response_parser<http::string_body> parser;
    auto [rec, rn] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (rec || parser.get().result_int() != 200) {
      if (load.errors++ == 0) {
        std::fprintf(stderr, "request failed: %s %u %s\n", rec.message().c_str(), parser.get().result_int(),
                     parser.get().body().c_str());
      }
      break;
    }
    if (load.measuring.load(std::memory_order_relaxed)) {
      mine.push_back(static_cast<std::uint32_t>(std::chrono::nanoseconds(Clock::now() - t0).count()));
    }
  }
  std::lock_guard lock(load.mu);
  load.latencies_ns.insert(load.latencies_ns.end(), mine.begin(), mine.end());
}

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t errors = 0;
};

Figures run_load(std::uint16_t port, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::size_t i = 0; i < client_threads(); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  Load load;
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(*loops[static_cast<std::size_t>(i) % loops.size()], client_connection(endpoint, request, load),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([&ioc = *loop] {
      pin_to_half(false);
      ioc.run();
    });
  }
  std::this_thread::sleep_for(kWarmup);
  load.measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  load.measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load.stop = true;
  for (auto& t : threads) t.join();

  Figures f;
  f.errors = load.errors.load();
  auto& lat = load.latencies_ns;
  if (lat.empty()) return f;
  f.rps = static_cast<double>(lat.size()) / seconds;
  auto pick = [&lat](double q) {
    std::size_t i = std::min(lat.size() - 1, static_cast<std::size_t>(q * static_cast<double>(lat.size())));
    std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(i), lat.end());
    return static_cast<double>(lat[i]) / 1000.0;
  };
  f.p50_us = pick(0.50);
  f.p99_us = pick(0.99);
  return f;
}

// One request at a time on one kept-alive connection, as the desktop's
// client polls.
class SerialClient {
 public:
  explicit SerialClient(std::uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  std::string get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    if (res.result_int() != 200) std::abort();
    return std::move(res.body());
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// The body GET /v1/tasks answers, fetched once from the API server.
const std::string& task_list_answer() {
  static const std::string body = SerialClient(start_api()).get("/v1/tasks");
  return body;
}

enum Target { kCeiling, kCeilingTaskListBody, kHealthProbe, kTaskList, kTargets };

struct Measured {
  std::array<Figures, kTargets> medians;
  // GET /v1/tasks over the same-body ceiling, per round: the median is the
  // goal's figure, the lowest and highest show how far the rounds spread.
  double task_list_of_same_body = 0;
  double task_list_of_same_body_low = 0;
  double task_list_of_same_body_high = 0;
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Other work on the machine comes and goes, so the four targets are measured
// in interleaved rounds and each reports its median round: a ratio compares
// figures taken seconds apart, not minutes.
const Measured& measured() {
  static const Measured result = [] {
    const std::array<std::pair<std::uint16_t, std::string>, kTargets> targets = {{
        {start_ceiling(R"({"ok":true})"), "/api/health-probe"},
        {start_ceiling(task_list_answer()), "/v1/tasks"},
        {start_api(), "/api/health-probe"},
        {start_api(), "/v1/tasks"},
    }};
    std::array<std::vector<Figures>, kTargets> rounds;
    std::vector<double> ratios;
    auto run = [&](Target t) { rounds[t].push_back(run_load(targets[t].first, targets[t].second)); };
    for (int r = 0; r < kRounds; ++r) {
      run(kCeiling);
      run(kHealthProbe);
      // The goal's two side by side, the first of them swapping every round.
      if (r % 2 == 0) {
        run(kTaskList);
        run(kCeilingTaskListBody);
      } else {
        run(kCeilingTaskListBody);
        run(kTaskList);
      }
      ratios.push_back(rounds[kTaskList].back().rps / rounds[kCeilingTaskListBody].back().rps);
    }
    Measured out;
    out.task_list_of_same_body = median(ratios);
    out.task_list_of_same_body_low = *std::min_element(ratios.begin(), ratios.end());
    out.task_list_of_same_body_high = *std::max_element(ratios.begin(), ratios.end());
    for (int t = 0; t < kTargets; ++t) {
      auto field = [&](double Figures::*f) {
        std::vector<double> v;
        for (const Figures& one : rounds[t]) v.push_back(one.*f);
        return median(std::move(v));
      };
      out.medians[t].rps = field(&Figures::rps);
      out.medians[t].p50_us = field(&Figures::p50_us);
      out.medians[t].p99_us = field(&Figures::p99_us);
      for (const Figures& f : rounds[t]) out.medians[t].errors += f.errors;
    }
    return out;
  }();
  return result;
}

void report(benchmark::State& state, Target target) {
  for (auto _ : state) {
    const Figures& f = measured().medians[target];
    state.counters["rps"] = f.rps;
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
    state.counters["errors"] = static_cast<double>(f.errors);
    if (target == kHealthProbe || target == kTaskList) {
      state.counters["of_ceiling"] = f.rps / measured().medians[kCeiling].rps;
    }
    if (target == kCeilingTaskListBody) state.counters["body_bytes"] = static_cast<double>(task_list_answer().size());
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  const std::string shape = std::to_string(kConnections) + " connections, " + std::to_string(server_threads()) +
                            " server threads, " + std::to_string(client_threads()) + " client threads, median of " +
                            std::to_string(kRounds);
  if (target == kTaskList) {
    state.counters["of_same_body"] = measured().task_list_of_same_body;
    state.counters["of_same_body_lowest_round"] = measured().task_list_of_same_body_low;
    state.counters["of_same_body_highest_round"] = measured().task_list_of_same_body_high;
    dz::bench::report_goal(state, "GET /v1/tasks (20 tasks) vs same-body ceiling (" + shape + ")",
                           measured().task_list_of_same_body, 0.90, dz::bench::Goal::at_least);
  } else {
    state.SetLabel(shape);
  }
}

void BM_Ceiling(benchmark::State& state) { report(state, kCeiling); }
// The ceiling again, answering the bytes of the task list: what the stack
// costs for a response of that size.
void BM_CeilingTaskListBody(benchmark::State& state) { report(state, kCeilingTaskListBody); }
void BM_HealthProbe(benchmark::State& state) { report(state, kHealthProbe); }
void BM_TaskList(benchmark::State& state) { report(state, kTaskList); }

// GET /v1/tasks as the list grows, one request at a time: answered again
// while nothing changed ("repeat"), and read and written afresh after a
// task update ("after_write", the update itself not counted). per_task
// says whether the cost is linear in the list.
void BM_TaskListGrowth(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Api api = start_api(count);
  SerialClient client(api.port);
  auto task = block_on(api.tasks->get_task(stored_task(0).id));
  if (!task.ok() || !*task) std::abort();
  dz::ManagedTask touched = std::move(**task);
  std::vector<double> repeat_us, fresh_us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++touched.updated_at_ms;
    if (!block_on(api.tasks->update_task(touched)).ok()) std::abort();
    auto t0 = Clock::now();
    bytes = client.get("/v1/tasks").size();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(client.get("/v1/tasks"));
    auto t2 = Clock::now();
    fresh_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    repeat_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["after_write_us"] = median(fresh_us);
  state.counters["repeat_us"] = median(repeat_us);
  state.counters["after_write_per_task_ns"] = 1000 * median(fresh_us) / count;
  state.counters["repeat_per_task_ns"] = 1000 * median(repeat_us) / count;
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_Ceiling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CeilingTaskListBody)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthProbe)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TaskList)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TaskListGrowth)->RangeMultiplier(10)->Range(10, 10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
