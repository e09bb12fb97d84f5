// One 80-record conversation page of a 5,000-record Codex thread (a 2 MB
// "thread/read" reply), from the phone's sealed request to the phone's
// opening of the sealed reply: open the request, run the agent operation
// (history lock, the app-server exchange over a real child's pipes, the
// page read from the reply's text, the budget fit), seal the reply. Beside
// it, in the same run, the app-server exchange alone: the same child asked
// for the same reply, the line read raw without any JSON work.
//
// Goal: the daemon's own share (median total minus median exchange) under
// 10 ms. The table's ratio is share_ms over those 10 ms (met at most 1): the
// exchange alone is the baseline that takes the machine's speed out of the
// share, and what is left is a delay the phone's user waits through.
//
// The app-server is the stand-in of the tests (fake_codex, built beside this
// binary), found through $HOME/.local/bin as the daemon finds codex.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "codex_thread.h"
#include "e2ee_peer/peer_agent.h"
#include "e2ee_sessions.h"
#include "history/codex_history_service.h"
#include "platform/process.h"
#include "secure_channel/e2ee_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1))];
}

struct World {
  World() {
    std::string tmpl = (fs::temp_directory_path() / "agent-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    fs::create_directories(home / ".local/bin");
    fs::create_directories(home / "fake");
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    fake = self / "fake_codex";
    fs::create_symlink(fake, home / ".local/bin/codex");
    std::ofstream(home / "fake/thread_read") << dz::bench::codex_thread_reply_line("@ID@") << "\n";
    ::setenv("HOME", home.c_str(), 1);
    state.history = std::make_shared<dz::history::CodexHistoryService>();
    worker = std::thread([this] { ioc.run(); });
  }
  ~World() {
    work.reset();
    ioc.stop();
    worker.join();
    fs::remove_all(home);
  }

  template <class T>
  T run(dz::Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::abort();
      done.set_value(std::move(v));
    });
    return result.get();
  }

  fs::path home;
  fs::path fake;
  dz::AppState state;
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread worker;
};

dz::ManagedTask task_of_thread() {
  dz::TaskSpec spec;
  spec.session = "codex-project";
  spec.provider = dz::AgentProvider::Codex;
  spec.project_name = "project";
  spec.working_directory = "/home/dev/project";
  spec.resume_command = "codex resume 019a3c4e-5f60-7a8b-9c0d-1e2f3a4b5c6d";
  dz::ManagedTask task = dz::new_managed_task(std::move(spec));
  task.status = dz::TaskStatus::Running;
  return task;
}

// The phone's request to its sealed reply, opened by the phone. The number
// of records in the page, or -1.
dz::Task<int> page_round_trip(dz::bench::ConnectedSessions& sessions, const dz::AppState& state,
                              const dz::ManagedTask& task) {
  dz::control::ControlEnvelope request =
      dz::control::new_control_envelope(dz::control::GetConversationHistory{"page-1", task.id, std::nullopt, 80});
  auto sealed = dz::seal_control_envelope(sessions.phone, request);
  auto opened = dz::open_control_envelope(sessions.desktop, *sealed);
  if (!opened) co_return -1;
  const auto& asked = std::get<dz::control::GetConversationHistory>(opened->body);
  dz::AgentOperationRequest op{dz::AgentOperationRequest::ConversationHistory{asked.before, asked.request_id, task,
                                                                              asked.limit}};
  dz::AgentOperationResult result = co_await dz::run_agent_operation(state, std::move(op));
  auto* reply = std::get_if<dz::AgentOperationResult::Reply>(&result.value);
  if (reply == nullptr) co_return -1;
  auto answer = dz::seal_control_envelope(sessions.desktop, reply->envelope);
  if (!answer) co_return -1;
  auto received = dz::open_control_envelope(sessions.phone, *answer);
  if (!received) co_return -1;
  const auto* page = std::get_if<dz::control::ConversationHistoryPage>(&received->body);
  co_return page ? static_cast<int>(page->items.size()) : -1;
}

// The same request to a child of its own, its reply line read raw.
struct RawAppServer {
  std::optional<dz::ChildProcess> child;
  std::optional<dz::PipeWriter> in;
  std::optional<dz::PipeReader> out;
};

dz::Task<bool> start_raw(RawAppServer& raw, fs::path program) {
  dz::ProcessOptions options{.program = program.string(), .args = {"app-server"}};
  options.stdin_mode = dz::StdioMode::Pipe;
  options.stdout_mode = dz::StdioMode::Pipe;
  options.stderr_mode = dz::StdioMode::Null;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = dz::ChildProcess::spawn(executor, options);
  if (!child) co_return false;
  raw.in = child->take_stdin();
  raw.out = child->take_stdout();
  raw.child = std::move(*child);
  co_return raw.in && raw.out;
}

dz::Task<std::size_t> raw_exchange(RawAppServer& raw, std::uint64_t id) {
  const std::string line = R"({"id":)" + std::to_string(id) +
                           R"(,"method":"thread/read","params":{"includeTurns":true,"threadId":"019a3c4e"}})";
  auto written = co_await raw.in->write_line(line);
  if (!written) co_return 0;
  dz::LineRead reply = co_await raw.out->read_line(dz::history::kAppServerMaxLineBytes + 1);
  co_return reply.status == dz::LineRead::Status::Line ? reply.text.size() : 0;
}

void BM_ConversationPageShareOfTheDaemon(benchmark::State& state) {
  World world;
  dz::bench::ConnectedSessions sessions = dz::bench::connect_sessions();
  const dz::ManagedTask task = task_of_thread();
  RawAppServer raw;
  if (!world.run(start_raw(raw, world.fake))) {
    state.SkipWithError("the app-server stand-in did not start");
    return;
  }
  // Warm: the daemon's app-server connection and the raw child.
  if (world.run(page_round_trip(sessions, world.state, task)) != 80) {
    state.SkipWithError("wrong page");
    return;
  }
  std::uint64_t id = 1;
  std::size_t reply_bytes = world.run(raw_exchange(raw, id++));
  std::vector<double> total_ms;
  std::vector<double> exchange_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int records = world.run(page_round_trip(sessions, world.state, task));
    const auto t1 = Clock::now();
    reply_bytes = world.run(raw_exchange(raw, id++));
    const auto t2 = Clock::now();
    if (records != 80 || reply_bytes == 0) {
      state.SkipWithError("wrong page or no reply");
      break;
    }
    total_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    exchange_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double total = percentile(total_ms, 50);
  const double exchange = percentile(exchange_ms, 50);
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / 1e6;
  state.counters["total_p50_ms"] = total;
  state.counters["app_server_p50_ms"] = exchange;
  state.counters["share_ms"] = total - exchange;
  if (!total_ms.empty()) {
    dz::bench::report_goal(state, "conversation page, the daemon's share vs 10 ms", (total - exchange) / 10.0, 1.0,
                           dz::bench::Goal::at_most);
  }
  raw.in.reset();
  raw.child->kill();
}
BENCHMARK(BM_ConversationPageShareOfTheDaemon)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
