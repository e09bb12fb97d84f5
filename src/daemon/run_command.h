// Runs the one command the command line chose.
//
// Kept to a single small dispatch so that `serve` and the self-tests can be
// plugged in here as they arrive.
#pragma once

#include "daemon/cli.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

/// Runs `command` to its end; its error, if any, is returned unchanged.
Task<Result<void, AnyError>> run_command(CliCommand command);

}  // namespace dz
