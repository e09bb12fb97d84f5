// One 80-record conversation page of a 5,000-record Codex thread (a 2 MB
// "thread/read" reply), from the phone's sealed request to the phone's
// opening of the sealed reply: open the request, run the agent operation
// (history lock, the app-server exchange over a real child's pipes, the
// page read from the reply's text, the budget fit), seal the reply. Beside
// it, in the same run, the app-server call alone: the same request on the
// daemon's own connection to the same child, its result left as text.
//
// Goal: the daemon's own share under 10 ms: the median, over iterations, of
// one page's total minus the call alone run right beside it, the two
// taking turns at going first. The table's ratio is share_ms over those
// 10 ms (met at most 1): the call alone is the baseline that takes the
// machine's speed out of the share, and what is left is a delay the
// phone's user waits through. The baseline asks the daemon's own child:
// a second child of the same program answered the same request up to
// 8 ms faster or slower for a whole run, enough to make the share
// negative in some runs. The line's read and the reply's id check are in
// the baseline, so the share is what the page costs beyond the call.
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

// The app-server call alone: the same "thread/read" on the daemon's own
// connection to its child, under the history lock as the operation takes
// it, the reply's result left as text. The size of that text, or 0.
dz::Task<std::size_t> app_server_call(const dz::AppState& state, const dz::ManagedTask& task) {
  dz::history::CodexHistoryLock lock = co_await state.history->lock();
  auto ensured = co_await dz::history::ensure_app_server(lock.state(), state.wsl_distro);
  if (!ensured) co_return 0;
  auto read = co_await dz::history::app_server_exchange(
      lock.state(), state.wsl_distro, "thread/read",
      dz::history::thread_read_params(*dz::codex_resume_thread_id(task), true));
  co_return read ? read->json().size() : 0;
}

void BM_ConversationPageShareOfTheDaemon(benchmark::State& state) {
  World world;
  dz::bench::ConnectedSessions sessions = dz::bench::connect_sessions();
  const dz::ManagedTask task = task_of_thread();
  // Warm: the daemon's app-server connection.
  if (world.run(page_round_trip(sessions, world.state, task)) != 80) {
    state.SkipWithError("wrong page");
    return;
  }
  std::size_t reply_bytes = 0;
  std::vector<double> total_ms;
  std::vector<double> exchange_ms;
  std::vector<double> share_ms;
  bool page_first = true;
  for (auto _ : state) {
    int records = 80;
    double total = 0, exchange = 0;
    auto page = [&] {
      const auto t0 = Clock::now();
      records = world.run(page_round_trip(sessions, world.state, task));
      total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    auto alone = [&] {
      const auto t0 = Clock::now();
      reply_bytes = world.run(app_server_call(world.state, task));
      exchange = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    if (page_first) {
      page();
      alone();
    } else {
      alone();
      page();
    }
    page_first = !page_first;
    if (records != 80 || reply_bytes == 0) {
      state.SkipWithError("wrong page or no reply");
      break;
    }
    total_ms.push_back(total);
    exchange_ms.push_back(exchange);
    share_ms.push_back(total - exchange);
  }
  const double total = percentile(total_ms, 50);
  const double exchange = percentile(exchange_ms, 50);
  const double share = percentile(share_ms, 50);
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / 1e6;
  state.counters["total_p50_ms"] = total;
  state.counters["app_server_p50_ms"] = exchange;
  state.counters["share_ms"] = share;
  if (!total_ms.empty()) {
    dz::bench::report_goal(state, "conversation page, the daemon's share vs 10 ms", share / 10.0, 1.0,
                           dz::bench::Goal::at_most);
  }
}
BENCHMARK(BM_ConversationPageShareOfTheDaemon)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
