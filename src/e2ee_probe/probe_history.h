// The Codex history and manual resume checks of the self-test: resuming
// an agent's conversation by hand in the terminal project, and reading the
// project's Codex history over the encrypted channel.
#pragma once

#include <filesystem>

#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

Task<Result<void, AnyError>> probe_manual_resume(const std::filesystem::path& project, ProbeSession& probe);

/// With `history_liveness`, a heartbeat must be answered while the desktop
/// holds the history listing back.
Task<Result<void, AnyError>> probe_codex_history(const std::filesystem::path& project, ProbeSession& probe,
                                                 bool history_liveness);

}  // namespace dz::probe
