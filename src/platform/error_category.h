// ErrorCategory: the coarse kind of a component error. Each component error
// keeps its own display texts and says which category each of its values
// falls in; each door turns a category into its own wire form in one place
// (the local API: api::http_status).
#pragma once

#include <cstdint>

namespace dz {

enum class ErrorCategory : std::uint8_t {
  Invalid,          ///< the request itself is wrong; retrying it unchanged fails again
  Unauthenticated,  ///< the caller did not prove who it is
  Forbidden,        ///< the caller is known but may not do this
  NotFound,         ///< what the request names does not exist
  Conflict,         ///< the request clashes with the current state
  Unavailable,      ///< a service the request needs is down or busy; a retry may work
  Internal,         ///< the daemon failed (storage, a malformed answer from a part of its own)
};

}  // namespace dz
