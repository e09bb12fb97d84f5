// Runs a program to completion and captures what it wrote, for tests that
// drive the real executables.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dz::test {

struct RunOptions {
  /// "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> set_env;
  /// Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  /// The program is killed when it runs longer; `timed_out` is then set.
  std::chrono::milliseconds timeout{60'000};
};

struct RunResult {
  /// Exit status, or 128 + signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Starts `program` with `args` (argv[0] is the program path), standard
/// input from /dev/null, and waits for it. Fails the current test (and
/// returns status -1) when the program cannot be started.
RunResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

}  // namespace dz::test
