// One 80-record conversation page from a 5,000-item Codex thread: the
// mapping of the whole thread followed by the page cut, the windowed page
// that builds only its own records, reading the "thread/read" reply line
// alone, line plus windowed page, and what the daemon runs: the line's
// syntax checked and the page read from the result's text. The app-server's
// own time is not part of any of them (bench/peer_agent_bench.cc has it).
#include <benchmark/benchmark.h>

#include <string>

#include "codex_thread.h"
#include "control/json.h"
#include "history/conversation_history.h"

namespace {

using namespace dz;

std::string thread_reply_line() { return dz::bench::codex_thread_reply_line("7"); }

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

// What the daemon does now: the reply line's syntax checked, its "result"
// kept as text, and the page read from the text (only its records built).
void BM_PageFromReplyText(benchmark::State& state) {
  const std::string line = thread_reply_line();
  const std::string_view result = [&] {
    const std::size_t at = line.find("\"result\":") + 9;
    return std::string_view(line).substr(at, line.size() - at - 1);
  }();
  for (auto _ : state) {
    json::Reader check(line);
    auto checked = check.skip_value();
    auto page = history::conversation_page_from_read_result(result, std::nullopt, 80);
    benchmark::DoNotOptimize(checked);
    if (!page || page->page.items.size() != 80) state.SkipWithError("wrong page");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PageFromReplyText)->Unit(benchmark::kMillisecond);

// The page read from the result's text alone.
void BM_PageFromResultTextOnly(benchmark::State& state) {
  const std::string line = thread_reply_line();
  const std::size_t at = line.find("\"result\":") + 9;
  const std::string_view result = std::string_view(line).substr(at, line.size() - at - 1);
  for (auto _ : state) {
    auto page = history::conversation_page_from_read_result(result, std::nullopt, 80);
    if (!page || page->page.items.size() != 80) state.SkipWithError("wrong page");
  }
}
BENCHMARK(BM_PageFromResultTextOnly)->Unit(benchmark::kMillisecond);

// The reply line passed over (syntax only: argument 0) and checked whole
// (UTF-8 too: argument 1).
void BM_ScanReplyLine(benchmark::State& state) {
  const std::string line = thread_reply_line();
  const bool check = state.range(0) == 1;
  for (auto _ : state) {
    json::Reader r(line);
    if (check) {
      benchmark::DoNotOptimize(r.capture_value());
    } else {
      benchmark::DoNotOptimize(r.skip_value());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScanReplyLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
