// The bridge's one way of driving tmux: one short tmux client process per
// call, arguments as a vector. tmux parses its arguments once more (a
// trailing ";" ends a command, many options are format-expanded and "#(...)"
// runs a command), so callers pass only fixed text and checked names here;
// user text travels through standard input (load-buffer) or hex (send-keys
// -H) instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_error.h"
#include "bridge/subprocess.h"
#include "platform/result.h"

namespace dz::bridge {

class Tmux {
 public:
  struct Options {
    /// The tmux program, looked up on PATH.
    std::string program = "tmux";
    /// Per call; well inside the daemon's 8-second request deadline.
    std::chrono::milliseconds timeout{2500};
  };

  explicit Tmux(Options options) : options_(std::move(options)) {}

  /// Runs one tmux client. Fails (TmuxFailed) only when tmux cannot be run or
  /// does not finish in time; a non-zero exit is returned as output.
  Result<ProcessOutput, BridgeFault> run(const std::vector<std::string>& args,
                                         std::optional<std::string_view> input = std::nullopt) const;

  /// The target of a session by its exact name; a bare name would also
  /// match a prefix or an fnmatch pattern of another session.
  static std::string session_target(std::string_view session) { return "=" + std::string(session); }
  /// The current window (and its active pane) of that session.
  static std::string pane_target(std::string_view session) { return "=" + std::string(session) + ":"; }

  /// True when a failed run means that the session, or the whole tmux
  /// server, does not exist.
  static bool missing_target(const ProcessOutput& out);
  /// True when the client reached a server that then ended before it
  /// answered: the server had just lost its last session (or was told to
  /// go), so it and everything in it are gone, and nothing the command asked
  /// for was made there. The next client starts a fresh server.
  static bool server_lost(const ProcessOutput& out);

  /// "tmux 3.3a", or the failure.
  Result<std::string, BridgeFault> version() const;

 private:
  Options options_;
};

}  // namespace dz::bridge
