// One 80-record conversation page from a 5,000-item Codex thread: the
// mapping of the whole thread followed by the page cut, the windowed page
// that builds only its own records, reading the "thread/read" reply line
// alone, and line plus windowed page. The app-server's own time is not
// part of any of them.
#include <benchmark/benchmark.h>

#include <string>

#include "control/json.h"
#include "history/conversation_history.h"

namespace {

using namespace dz;

// 1,000 turns of five items each: a user message, hidden reasoning, an
// agent message, a command with output, and a file change.
std::string thread_reply_line() {
  std::string out =
      R"({"id":7,"result":{"thread":{"id":"019a3c4e-5f60-7a8b-9c0d-1e2f3a4b5c6d","cwd":"/home/dev/project",)"
      R"("createdAt":1700000000,"turns":[)";
  const std::string output(1024, 'o');
  for (int t = 0; t < 1000; ++t) {
    if (t > 0) out += ',';
    const std::string n = std::to_string(t);
    out += R"({"id":"turn-)" + n + R"(","status":"completed","startedAt":)" + std::to_string(1700000000 + t * 60) +
           R"(,"completedAt":)" + std::to_string(1700000030000LL + t * 60000LL) + R"(,"items":[)";
    out += R"({"type":"userMessage","id":"u)" + n + R"(","content":[{"type":"text","text":"请修复第 )" + n +
           R"( 个失败的测试，并说明原因。"}]},)";
    out += R"({"type":"reasoning","id":"r)" + n + R"(","summary":["thinking about the failure"],"content":[]},)";
    out += R"({"type":"agentMessage","id":"a)" + n + R"(","text":")" + std::string(300, 'a') +
           R"(","phase":"final_answer"},)";
    out += R"({"type":"commandExecution","id":"c)" + n +
           R"(","command":"ctest --output-on-failure",)"
           R"("aggregatedOutput":")" +
           output +
           R"(\r\n","status":"completed","cwd":"/home/dev/project",)"
           R"("exitCode":0,"durationMs":1234},)";
    out += R"({"type":"fileChange","id":"f)" + n +
           R"(","status":"completed","changes":[{"path":"src/a.cc",)"
           R"("diff":"@@ -1 +1 @@\n-old\n+new"}]})";
    out += "]}";
  }
  out += "]}}}";
  return out;
}

json::Value parse(const std::string& line) {
  json::Reader r(line);
  auto v = r.read_value();
  return v ? std::move(*v) : json::Value();
}

const json::Value& thread_of(const json::Value& reply) {
  return reply.as_object()->at("result").as_object()->at("thread");
}

void BM_PageFromThreadValue(benchmark::State& state) {
  const json::Value reply = parse(thread_reply_line());
  const json::Value& thread = thread_of(reply);
  for (auto _ : state) {
    auto history = history::conversation_from_thread(thread);
    auto page = history::conversation_history_page(std::move(*history), std::nullopt, 80);
    benchmark::DoNotOptimize(page.items.data());
    if (page.items.size() != 80 || page.items.back().sequence != 5000) state.SkipWithError("wrong page");
  }
}
BENCHMARK(BM_PageFromThreadValue)->Unit(benchmark::kMillisecond);

// What the agent operations run for a page: only the page's records built.
void BM_WindowedPageFromThreadValue(benchmark::State& state) {
  const json::Value reply = parse(thread_reply_line());
  const json::Value& thread = thread_of(reply);
  for (auto _ : state) {
    auto page = history::conversation_page_from_thread(thread, std::nullopt, 80);
    benchmark::DoNotOptimize(page->items.data());
    if (page->items.size() != 80 || page->items.back().sequence != 5000) state.SkipWithError("wrong page");
  }
}
BENCHMARK(BM_WindowedPageFromThreadValue)->Unit(benchmark::kMillisecond);

void BM_ParseReplyLine(benchmark::State& state) {
  const std::string line = thread_reply_line();
  for (auto _ : state) {
    const json::Value reply = parse(line);
    benchmark::DoNotOptimize(&reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseReplyLine)->Unit(benchmark::kMillisecond);

void BM_PageFromReplyLine(benchmark::State& state) {
  const std::string line = thread_reply_line();
  for (auto _ : state) {
    const json::Value reply = parse(line);
    auto page = history::conversation_page_from_thread(thread_of(reply), std::nullopt, 80);
    benchmark::DoNotOptimize(page->items.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PageFromReplyLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
