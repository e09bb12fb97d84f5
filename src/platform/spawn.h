// Starting a child process: the one posix_spawn of the daemon and of the
// task bridge program. `ChildProcess` (platform/process.h) drives what it
// starts on the runtime; the bridge's short commands poll its pipes on a
// thread of their own.
//
// Every child
//  - runs in a process group of its own, so a Ctrl-C at the console never
//    reaches it through us, and starts with an empty signal mask and every
//    signal at its default (a parent that ignores SIGPIPE must not pass
//    that on);
//  - inherits no descriptor but 0, 1 and 2: everything else is closed in the
//    child before exec, whatever its close-on-exec flag (Asio and some
//    libraries open descriptors without one);
//  - gets its standard streams even when ours are closed: the pipes' ends
//    are moved above 2 first, since a dup2 onto its own number keeps the
//    close-on-exec flag and would leave the child without that stream.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace dz {

/// Where one standard stream of the child goes.
enum class StdioMode { Inherit, Null, Pipe };

struct ProcessOptions {
  /// A program name (searched in PATH) or a path, run as it is.
  std::string program;
  /// Arguments after argv[0], in order. argv[0] is the program text.
  std::vector<std::string> args;
  /// Set in the child's environment on top of (replacing) the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  /// Names removed from the inherited environment (a name in `env` is
  /// replaced anyway).
  std::vector<std::string> unset_env;
  /// The child's working directory; the daemon's own when absent.
  std::optional<std::string> working_directory;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Inherit;
};

struct ProcessError {
  enum class Kind {
    /// Empty program, a NUL byte in a text, or a malformed variable name
    /// (to set or to remove).
    InvalidArgument,
    /// The pipes or /dev/null could not be opened.
    Pipe,
    /// The operating system refused to start the program (also a missing
    /// program or working directory).
    Spawn,
  };

  Kind kind = Kind::Spawn;
  std::string program;
  int os_error = 0;  // errno, 0 when none

  std::string display() const;
  std::string debug() const;
};

/// A child just started, and our ends of the streams it was given as pipes
/// (close-on-exec, blocking). Waiting for it, and reaping it, is the
/// caller's.
struct SpawnedChild {
  int pid = -1;
  UniqueFd stdin_pipe;   // we write
  UniqueFd stdout_pipe;  // we read
  UniqueFd stderr_pipe;  // we read
};

/// Starts `options.program`. Fails with a ProcessError value; nothing is
/// left running or open then. Safe to call from many threads at once.
Result<SpawnedChild, ProcessError> spawn_child(const ProcessOptions& options);

}  // namespace dz
