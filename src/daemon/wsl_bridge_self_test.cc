/*
 * Drives a task bridge through the real client, from launch to shutdown, and turns the run into
 * one success line. The report coroutine does the work and only returns text; the run coroutine
 * wraps it and prints. The first failure ends the test, so no line appears unless every request
 * got the expected answer.
 */
#include "daemon/wsl_bridge_self_test.h"

#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "wsl_bridge/bridge_client.h"

namespace dz {
namespace {

using namespace wsl_bridge;

constexpr int kPings = 50;

}  // namespace

// The two figures are shortened differently: 19,990,000 ns shows as 19 ms, cut by duration_cast,
// while 19.99 / 50 = 0.3998 shows as 0.400 ms/request.
std::string format_wsl_bridge_self_test_line(std::string_view tmux_version, std::chrono::nanoseconds elapsed) {
  const double ms = static_cast<double>(elapsed.count()) / 1e6;
  char per_request[64];
  std::snprintf(per_request, sizeof per_request, "%.3f", ms / kPings);
  return "Tavrin persistent task bridge self-test passed: " + std::string(tmux_version) + "; " +
         std::to_string(kPings) + " requests in " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms (" +
         per_request + " ms/request).";
}

Task<Result<std::string, AnyError>> wsl_bridge_self_test_report(std::filesystem::path bridge) {
  BridgeLaunchSpec spec = direct_bridge_command(bridge.string());
  auto connected = co_await connect_bridge_client(std::move(spec));
  if (!connected) co_return fail(AnyError::from(connected.error()));
  // On any failure below the client is dropped on return, which kills the
  // bridge; only the successful run shuts it down explicitly.
  std::shared_ptr<BridgeClient> client = *connected;

  // Started once the connection is up and read before the shutdown, so launching and ending the
  // bridge do not count. The steady clock keeps a change of system time out of the result.
  const auto started = std::chrono::steady_clock::now();
  BridgeCommand ask = command::Capabilities{};
  auto reply = co_await send_bridge_request(client, std::move(ask));
  if (!reply) co_return fail(AnyError::from(reply.error()));
  const auto* capabilities = std::get_if<payload::Capabilities>(&*reply);
  const std::vector<AgentProvider> expected{AgentProvider::Codex, AgentProvider::Claude, AgentProvider::Kimi,
                                            AgentProvider::Qwen};
  // The null test comes first because a reply of another kind leaves no capabilities to compare.
  if (capabilities == nullptr || capabilities->providers != expected) {
    co_return fail(AnyError::message("task bridge returned unexpected capabilities"));
  }
  std::string tmux_version = capabilities->tmux_version;

  for (int i = 0; i < kPings; ++i) {
    BridgeCommand ping = command::Ping{};
    auto pong = co_await send_bridge_request(client, std::move(ping));
    if (!pong) co_return fail(AnyError::from(pong.error()));
    if (!std::holds_alternative<payload::Pong>(*pong)) {
      co_return fail(AnyError::message("task bridge ping returned the wrong payload"));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;

  co_await shutdown_bridge_client(client);
  co_return format_wsl_bridge_self_test_line(tmux_version, elapsed);
}

Task<Result<void, AnyError>> run_wsl_bridge_self_test(std::filesystem::path bridge) {
  auto line = co_await wsl_bridge_self_test_report(std::move(bridge));
  if (!line) co_return std::move(line).failure();
  std::string out = *line + "\n";
  // Flushed at once, so the line does not wait in the stdio buffer.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  co_return Result<void, AnyError>{};
}

}  // namespace dz
