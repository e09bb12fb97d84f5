// The encrypted terminal sub-probe of the self-test: one Codex task driven
// end to end over the encrypted channel as a phone drives it (launch, live
// subscription, retained scrollback, typed input, prompts), with the
// heartbeat windows that prove the daemon keeps answering while a liveness
// switch holds one operation back on the desktop side.
#pragma once

#include <filesystem>
#include <string>

#include "e2ee_probe/e2ee_api_self_test.h"
#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// Runs the sub-probe on an admitted session; the launched task's id.
Task<Result<std::string, AnyError>> probe_encrypted_terminal(ProbeSession& probe, const SelfTestOptions& options);

}  // namespace dz::probe
