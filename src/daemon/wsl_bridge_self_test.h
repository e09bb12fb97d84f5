// `diverez wsl-bridge-self-test`: starts a task-bridge program through the
// real bridge client, checks its capabilities, times 50 pings and prints
// one line, e.g.
//
//   Tavrin persistent task bridge self-test passed: tmux 3.3a; 50 requests in 12 ms (0.245 ms/request).
//
// The time covers the capabilities request and the 50 pings, one after the
// other; it is reported, never judged.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

/// Runs the test against the program at `bridge` (started as `bridge
/// serve-stdio`) and prints the success line on standard output. Fails with
/// the bridge client's error unchanged, "task bridge returned unexpected
/// capabilities" unless the agents are exactly codex, claude, kimi, qwen in
/// that order, or "task bridge ping returned the wrong payload".
Task<Result<void, AnyError>> run_wsl_bridge_self_test(std::filesystem::path bridge);

/// The same test, returning the success line (without its line feed)
/// instead of printing it.
Task<Result<std::string, AnyError>> wsl_bridge_self_test_report(std::filesystem::path bridge);

/// The success line for the bridge's tmux version and the measured time:
/// whole milliseconds truncated, then the per-request mean with exactly
/// three decimals, rounded.
std::string format_wsl_bridge_self_test_line(std::string_view tmux_version, std::chrono::nanoseconds elapsed);

}  // namespace dz
