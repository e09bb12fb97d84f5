// AppServerError: why a Codex history exchange failed. The peer's agent
// operations choose what a phone is told; these texts are for logs only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error_category.h"

namespace dz::history {

struct AppServerError {
  enum class Kind : std::uint8_t {
    /// The WSL distribution name is not one we would pass to wsl.exe.
    InvalidDistribution,
    /// A managed task's working directory does not normalise.
    InvalidWorkingDirectory,
    /// A thread id is not 1-128 bytes of [A-Za-z0-9._-] starting with a
    /// letter or digit.
    InvalidThreadId,
    /// The child could not be started, or a pipe is missing.
    Spawn,
    /// No connection, a failed write, the reader ended, or the connection
    /// was closed while the call waited.
    Closed,
    /// No reply within the call deadline.
    Timeout,
    /// An outgoing message too long or unwritable, or a reply with neither
    /// "error" nor "result".
    InvalidResponse,
    /// The reply carried "error"; `text` is its reduced message.
    Rejected,
    /// A thread read for resume gave no usable thread with that id.
    ThreadNotFound,
  };

  Kind kind = Kind::Closed;
  std::string text;  // Rejected only

  static AppServerError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  /// A Codex app-server that cannot be reached, does not answer or refuses
  /// is Unavailable; a malformed answer is Internal.
  ErrorCategory category() const;

  friend bool operator==(const AppServerError&, const AppServerError&) = default;
};

inline AppServerError app_server_error(AppServerError::Kind kind) { return {kind, {}}; }

}  // namespace dz::history
