// Logging sits on hot paths (per request, per relay frame); a suppressed
// event must cost next to nothing and a written one stay cheap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/log.h"

namespace {

struct SampleError {
  std::string display() const { return "the task bridge request timed out"; }
  std::string debug() const { return "Timeout"; }
};

void install_to_dev_null(const char* filter) {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dz::log::install(*dz::log::parse_filter(filter), fd);
}

// The bridge client's warning under the default filter: filtered out.
void BM_SuppressedEvent(benchmark::State& state) {
  install_to_dev_null("diverez=info,diverez::e2ee_api=warn,diverez::remote_relay=warn");
  SampleError err;
  for (auto _ : state) {
    dz::log::warn(dz::log::kBridgeClient, "task bridge emitted an invalid or oversized response",
                  {dz::log::field("error", err)});
  }
}
BENCHMARK(BM_SuppressedEvent);

// A WARN with two fields, formatted and written to /dev/null.
void BM_WrittenEvent(benchmark::State& state) {
  install_to_dev_null("diverez=info");
  SampleError err;
  std::int64_t timeout_ms = 2000;
  for (auto _ : state) {
    dz::log::warn(dz::log::kDaemon, "could not reconcile persisted tasks with the task runtime",
                  {dz::log::field("error", err), dz::log::field("timeout_ms", timeout_ms)});
  }
}
BENCHMARK(BM_WrittenEvent);

void BM_ParseFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto f = dz::log::parse_filter("diverez=info,diverez::e2ee_api=debug,tavrin_wsl_bridge_client=warn");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseFilter);

}  // namespace

BENCHMARK_MAIN();
