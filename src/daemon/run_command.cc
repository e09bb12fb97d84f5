#include "daemon/run_command.h"

#include <cstdio>
#include <type_traits>

#include "daemon/serve.h"
#include "daemon/wsl_bridge_self_test.h"
#include "e2ee_probe/e2ee_api_self_test.h"
#include "platform/stop_signals.h"
#include "secure_channel/e2ee_self_test.h"

namespace dz {
namespace {

// Until a command is wired in it fails loudly: a build that cannot serve
// must not exit 0 as if it had.
Result<void, AnyError> unavailable(std::string_view command) {
  return fail(AnyError::message(std::string(command) + " is not available in this build yet"));
}

// Both ends of the handshake in memory; prints the one success line.
Result<void, AnyError> e2ee_self_test() {
  auto line = run_e2ee_self_test(kProgramVersion);
  if (!line) return std::move(line).failure();
  std::string out = std::move(*line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

Task<Result<void, AnyError>> run_command(CliCommand command) {
  // serve lets the stop signals through once its handler is armed; every
  // other command ends by their default action, as it always has.
  if (auto* serve = std::get_if<Serve>(&command)) co_return co_await run_serve(std::move(*serve));
  release_stop_signals();
  if (auto* t = std::get_if<WslBridgeSelfTest>(&command)) co_return co_await run_wsl_bridge_self_test(t->bridge);
  if (auto* t = std::get_if<E2eeApiSelfTest>(&command)) {
    // Named before the await: g++ 12 frees a record built inside one twice.
    probe::SelfTestOptions options{
        .address = t->address,
        .terminal_project = t->terminal_project,
        .history_liveness = t->history_liveness_probe,
        .attachment_liveness = t->attachment_liveness_probe,
        .scrollback_liveness = t->scrollback_liveness_probe,
        .launch_liveness = t->launch_liveness_probe,
        .terminal_input_liveness = t->terminal_input_liveness_probe,
        .prompt_liveness = t->prompt_liveness_probe,
        .process_tree_liveness = t->process_tree_liveness_probe,
    };
    co_return co_await probe::run_e2ee_api_self_test(std::move(options));
  }
  co_return std::visit(
      [](const auto& c) -> Result<void, AnyError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Serve>) {
          return unavailable("serve");  // handled above
        } else if constexpr (std::is_same_v<C, E2eeSelfTest>) {
          return e2ee_self_test();
        } else if constexpr (std::is_same_v<C, WslBridgeSelfTest>) {
          return unavailable("wsl-bridge-self-test");  // handled above
        } else {
          static_assert(std::is_same_v<C, E2eeApiSelfTest>);
          return unavailable("e2ee-api-self-test");  // handled above
        }
      },
      command);
}

}  // namespace dz
