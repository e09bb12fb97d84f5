/*
 * Maps each BridgeError kind to its user text, its debug form and its error category, through
 * switches that must be extended together when a kind is added.
 */
#include "wsl_bridge/bridge_error.h"

#include "platform/any_error.h"

namespace dz::wsl_bridge {

std::string BridgeError::display() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "invalid task bridge configuration";
    case Kind::Spawn: return "could not start the task bridge";
    case Kind::Closed: return "the task bridge closed unexpectedly";
    case Kind::Timeout: return "the task bridge request timed out";
    case Kind::InvalidResponse: return "the task bridge returned an invalid response";
    case Kind::Rejected: return "the task bridge rejected the request: " + text;
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above.
  return {};
}

std::string BridgeError::debug() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "InvalidConfiguration";
    case Kind::Spawn: return "Spawn";
    case Kind::Closed: return "Closed";
    case Kind::Timeout: return "Timeout";
    case Kind::InvalidResponse: return "InvalidResponse";
    // Text "no_session: gone" gives Rejected("no_session: gone"); the other kinds ignore text.
    case Kind::Rejected: return "Rejected(" + debug_quote(text) + ")";
  }
  return {};
}

ErrorCategory BridgeError::category() const {
  switch (kind) {
    case Kind::InvalidConfiguration:
    // A refusal shares the category of a bad configuration: the bridge did answer, so it is not
    // Unavailable.
    case Kind::Rejected: return ErrorCategory::Invalid;
    case Kind::Spawn:
    case Kind::Closed:
    case Kind::Timeout: return ErrorCategory::Unavailable;
    case Kind::InvalidResponse: return ErrorCategory::Internal;
  }
  return ErrorCategory::Internal;
}

std::string fmt_bridge_error(const BridgeError& error) { return error.display(); }

}  // namespace dz::wsl_bridge
