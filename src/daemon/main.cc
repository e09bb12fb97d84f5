// Process entry of `diverez`: build the runtime, drive async_main on it,
// drop the runtime (ending whatever is still running), then exit.

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "daemon/async_main.h"
#include "platform/heap_release.h"
#include "platform/runtime.h"
#include "platform/stop_signals.h"

// jemalloc reads its settings from this symbol of the program before main
// runs: freed memory goes back to the kernel on its own threads
// (platform/heap_release.h).
extern "C" {
const char* malloc_conf = dz::kJemallocConf;
}

namespace {

dz::Task<void> drive(dz::ProcessOutcome* out, std::vector<std::string> args) {
  *out = co_await dz::async_main(std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed standard output or to a child that has died must be
  // an EPIPE error for the writer, not a signal that ends the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the runtime's threads start, so that each inherits it: a stop
  // signal waits for the command to let it through (platform/stop_signals.h).
  dz::hold_stop_signals();

  std::optional<dz::Runtime> runtime;
  try {
    // One loop per worker, each connection living on one of them (see
    // platform/runtime.h).
    runtime.emplace(0, dz::Runtime::Loops::per_worker);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  dz::ProcessOutcome outcome;
  try {
    runtime->block_on(drive(&outcome, std::vector<std::string>(argv + 1, argv + argc)));
  } catch (const std::exception& e) {
    // Nothing should throw this far; if it does, it still ends as an error
    // value rather than std::terminate.
    outcome.result = dz::fail(dz::AnyError::message(e.what()));
  }
  runtime.reset();
  return dz::finish_process(outcome);
}
