// The asynchronous main of `diverez` and the exit path around it.
//
// async_main prepares the process (TLS library, logging), parses the command
// line and runs one command. main() drives it on the runtime, drops the
// runtime, then turns the outcome into the exit status with finish_process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

struct ProcessOutcome {
  /// Set when the command-line parser ended the run itself (help, version,
  /// usage error) after printing its report.
  std::optional<int> parser_status;
  /// The command's result otherwise.
  Result<void, AnyError> result;
};

/// `args` are the process arguments after the program name.
Task<ProcessOutcome> async_main(std::vector<std::string> args);

/// Prints "Error: " and the debug form of a failed command, as one line on
/// `err_fd`, and returns the exit status: the parser's own, 0 on success,
/// 1 on an error.
int finish_process(const ProcessOutcome& outcome, int err_fd = 2);

}  // namespace dz
