/*
 * Turns the exception pointer a finished coroutine hands to its completion handler into text and a
 * warning. Both handlers share one logging path and differ only in whether a null pointer, a
 * normal end, is logged.
 */
#include "platform/spawn_end.h"

#include "platform/log.h"

namespace dz {

std::string end_cause(std::exception_ptr error) {
  // Tested first because rethrowing a null pointer is undefined.
  if (!error) return "ended";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
void log_end(std::string_view what, std::exception_ptr error) {
  log::warn(log::kDaemon, "background task ended", {log::field("task", what), log::field("error", end_cause(error))});
}
}  // namespace

void LogAnyEnd::operator()(std::exception_ptr error) const { log_end(what, error); }

void LogFailedEnd::operator()(std::exception_ptr error) const {
  if (error) log_end(what, error);
}

}  // namespace dz
