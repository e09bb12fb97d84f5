// `e2ee-api-self-test`: plays a phone and the desktop's owner against a
// running daemon (started without a local token) through its loopback HTTP
// API and its encrypted session endpoint, and ends with one success line
// on standard output or the first failed check as the error. The run
// changes the daemon for good: it ends with a rotated identity.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/socket_address.h"
#include "platform/task.h"

namespace dz::probe {

struct SelfTestOptions {
  SocketAddress address;
  std::optional<std::filesystem::path> terminal_project;
  // The liveness switches: each holds a revocation to 800 ms while the
  // daemon works on a delayed operation.
  bool history_liveness = false;
  bool attachment_liveness = false;
  bool scrollback_liveness = false;
  bool launch_liveness = false;
  bool terminal_input_liveness = false;
  bool prompt_liveness = false;
  bool process_tree_liveness = false;
};

/// The line printed when every check passed (326 bytes with its line feed).
extern const std::string_view kSelfTestSuccessLine;

Task<Result<void, AnyError>> run_e2ee_api_self_test(SelfTestOptions options);

}  // namespace dz::probe
