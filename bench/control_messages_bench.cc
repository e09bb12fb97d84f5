// Hot paths of the control vocabulary: building a task snapshot against its
// 61,440-byte budget (each task written once to be measured) as the task
// list grows from 10 to 10,000, and reading the largest answer a phone
// gets, a page of 80 conversation items, with its data before and after its
// type.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "control/task_snapshot.h"

namespace {

using namespace dz;           // NOLINT: benchmark file, short names
using namespace dz::control;  // NOLINT

// Four running tasks and the rest finished, as a daemon keeps them: every
// task is measured against the budget, and only the newest finished ones
// fit.
std::vector<ManagedTask> tasks(std::size_t n) {
  std::vector<ManagedTask> out;
  for (std::size_t i = 0; i < n; ++i) {
    ManagedTask t;
    t.id = "0b7c1f2e-4d3a-4b5c-8d9e-" + std::to_string(100000000000 + i);
    t.spec = TaskSpec{"codex-project-" + std::to_string(i), AgentProvider::Codex, "project",
                      "/home/user/src/project", std::string("codex resume --last"), CodexPermissionMode::Inherit};
    t.status = i < 4 ? TaskStatus::Running : TaskStatus::Stopped;
    t.detail = "exited with status 0";
    t.created_at_ms = 1700000000000;
    t.updated_at_ms = 1700000000000 + static_cast<std::int64_t>(i);
    out.push_back(std::move(t));
  }
  return out;
}

// The snapshot a phone receives, from the stored list to the text that is
// sealed (the list is copied in each round, where the daemon moves the one
// it read), as the list grows: per_task says whether it is linear.
void BM_BuildTaskSnapshot(benchmark::State& state) {
  const std::vector<ManagedTask> input = tasks(static_cast<std::size_t>(state.range(0)));
  std::size_t sent = 0;
  for (auto _ : state) {
    auto e = build_task_snapshot(input, std::string("/home/user"));
    std::string text;
    if (!e || !write_control_envelope_json(*e, text)) state.SkipWithError("no snapshot");
    sent = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["sent_bytes"] = static_cast<double>(sent);
  state.counters["per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildTaskSnapshot)->RangeMultiplier(10)->Range(10, 10'000);

std::string history_page(bool data_first) {
  ConversationHistoryPage page{"req-1", "task-1", "codex-app-server", "thread", {}, true, 81, ""};
  for (std::uint64_t i = 0; i < 80; ++i) {
    json::Reader meta(R"({"tool":"shell","args":["ls","-la"],"exit":0})");
    page.items.push_back(ConversationHistoryItem{"item-" + std::to_string(i), i + 1, "assistant", "message",
                                                 std::string(400, 'x'), "title", "detail", "complete",
                                                 "2024-01-02T03:04:05Z", "codex-app-server", *meta.read_value()});
  }
  ControlEnvelope e = new_control_envelope(std::move(page));
  std::string out;
  (void)write_control_envelope_json(e, out);
  if (!data_first) return out;
  // Same envelope with the body's "data" moved ahead of its "type".
  const std::string type = R"({"type":"conversation_history_page",)";
  std::size_t at = out.find(type);
  std::string rest = out.substr(at + type.size());  // "data":{...}}}
  std::string data = rest.substr(0, rest.size() - 2);
  return out.substr(0, at) + "{" + data + R"(,"type":"conversation_history_page"}})";
}

void BM_ReadHistoryPage(benchmark::State& state) {
  const std::string text = history_page(state.range(0) != 0);
  for (auto _ : state) {
    auto e = parse_control_envelope(text);
    if (!e) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadHistoryPage)->ArgName("data_first")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
