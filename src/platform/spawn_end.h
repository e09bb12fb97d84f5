// Completion handlers for coroutines spawned with nobody awaiting them.
//
// A spawned coroutine's exception reaches only its completion handler; one
// that ignored it let a failed task end without a word. These log the end
// instead (WARN "background task ended" with the task's name and the
// cause), so no spawned task ends unseen.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace dz {

/// The text of what ended a coroutine: the exception's what(), "unknown
/// exception", or "ended" when none did.
std::string end_cause(std::exception_ptr error);

/// Logs the end of a spawned task that is meant to run as long as the
/// daemon: any end is unexpected.
struct LogAnyEnd {
  std::string_view what;
  void operator()(std::exception_ptr error) const;
};

/// Logs the end of a spawned task that ends by itself when its work is done
/// or its owner stops it: only an exception is unexpected.
struct LogFailedEnd {
  std::string_view what;
  void operator()(std::exception_ptr error) const;
};

}  // namespace dz
