// BridgeError: the error of every task-bridge client operation.
//
// Six kinds with fixed English display texts; only Rejected carries a text,
// the bridge's refusal code and message joined by ": ". Start-up and the
// bridge self-test box it into AnyError unchanged (display and debug forms);
// warnings log its display text.
#pragma once

#include <string>
#include <utility>

#include "platform/error_category.h"

namespace dz::wsl_bridge {

struct BridgeError {
  enum class Kind {
    /// Empty program or zero time-out; a bad distribution name or Linux
    /// path; a request that cannot be written or exceeds the line limit.
    InvalidConfiguration,
    /// The process cannot be created or its pipes are missing.
    Spawn,
    /// The request line could not be written, or the bridge stopped
    /// answering (reader ended, shutdown) before the reply came.
    Closed,
    /// No reply within the request time-out after the line was written.
    Timeout,
    /// A reply for another protocol or id, ok without payload, or the wrong
    /// reply kind to the connection check.
    InvalidResponse,
    /// The bridge answered ok false; `text` is "code: message".
    Rejected,
  };

  Kind kind = Kind::Closed;
  std::string text;  // Rejected only

  static BridgeError invalid_configuration() { return {Kind::InvalidConfiguration, {}}; }
  static BridgeError spawn() { return {Kind::Spawn, {}}; }
  static BridgeError closed() { return {Kind::Closed, {}}; }
  static BridgeError timeout() { return {Kind::Timeout, {}}; }
  static BridgeError invalid_response() { return {Kind::InvalidResponse, {}}; }
  static BridgeError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }

  /// "invalid task bridge configuration", ..., "the task bridge rejected the
  /// request: " + text.
  std::string display() const;
  /// The kind's name; Rejected("text") with the text quoted and escaped.
  std::string debug() const;
  /// A bridge that cannot be reached or does not answer is Unavailable; a
  /// malformed answer is Internal; a refused request is Invalid.
  ErrorCategory category() const;

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

/// The display text of `error`.
std::string fmt_bridge_error(const BridgeError& error);

}  // namespace dz::wsl_bridge
