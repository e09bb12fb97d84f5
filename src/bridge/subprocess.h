// Runs one short-lived child process to completion with a deadline: argument
// vector (never a shell string), optional bytes on its standard input, and
// its standard output and error collected up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace dz::bridge {

struct ProcessOutput {
  /// Exit status when the child exited normally, else 128 + signal number.
  int exit_code = 0;
  std::string out;
  std::string err;
};

struct ProcessError {
  enum class Kind { Spawn, Timeout, Io } kind;
  std::string detail;

  std::string display() const;
  std::string debug() const;
};

struct ProcessOptions {
  /// Killed (SIGKILL) when it runs longer than this.
  std::chrono::milliseconds timeout{3000};
  /// Bytes written to the child's standard input, which is then closed;
  /// without input the child reads /dev/null.
  std::string_view input;
  bool has_input = false;
  /// Output beyond this many bytes is read and dropped, so a chatty child
  /// can never block on a full pipe or grow our memory.
  std::size_t max_output_bytes = 16u << 20;
};

/// Runs `argv[0]` (looked up on PATH) with `argv`, started by the
/// platform's spawner (platform/spawn.h: its own process group, default
/// signals, no descriptor but its standard streams). Safe to call from many
/// threads at once.
Result<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace dz::bridge
