/*
 * Turns the kind of a failed history exchange into three views: a coarse category, a sentence for
 * logs and a compact debug form. Each is a switch over the kind alone; the stored text is added
 * only for Rejected.
 */
#include "history/app_server_error.h"

#include "platform/any_error.h"

namespace dz::history {

ErrorCategory AppServerError::category() const {
  switch (kind) {
    case Kind::InvalidDistribution:
    case Kind::InvalidWorkingDirectory:
    case Kind::InvalidThreadId: return ErrorCategory::Invalid;
    case Kind::Spawn:
    case Kind::Closed:
    case Kind::Timeout:
    case Kind::Rejected: return ErrorCategory::Unavailable;
    // Also covers our own request when its text exceeds the line limit, since
    // write_app_server_message reports that with this kind.
    case Kind::InvalidResponse: return ErrorCategory::Internal;
    case Kind::ThreadNotFound: return ErrorCategory::NotFound;
  }
  // Reached only if kind holds a value outside the enumerators; a new enumerator without a case
  // would also land here.
  return ErrorCategory::Internal;
}

std::string AppServerError::display() const {
  switch (kind) {
    case Kind::InvalidDistribution:
      return "invalid WSL distribution name";
    case Kind::InvalidWorkingDirectory:
      return "invalid task working directory";
    case Kind::InvalidThreadId:
      return "invalid Codex thread id";
    case Kind::Spawn:
      return "could not start the Codex app-server";
    case Kind::Closed:
      return "the Codex app-server connection is closed";
    case Kind::Timeout:
      return "the Codex app-server did not answer in time";
    case Kind::InvalidResponse:
      return "invalid Codex app-server message";
    case Kind::Rejected:
      // For replies, reply_outcome has already cut this text to 500 characters and replaced an
      // empty one with the default, so the sentence does not end at the colon.
      return "the Codex app-server refused the request: " + text;
    case Kind::ThreadNotFound:
      return "Codex thread not found";
  }
  return "Codex app-server error";
}

std::string AppServerError::debug() const {
  switch (kind) {
    case Kind::InvalidDistribution:
      return "InvalidDistribution";
    case Kind::InvalidWorkingDirectory:
      return "InvalidWorkingDirectory";
    case Kind::InvalidThreadId:
      return "InvalidThreadId";
    case Kind::Spawn:
      return "Spawn";
    case Kind::Closed:
      return "Closed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::InvalidResponse:
      return "InvalidResponse";
    case Kind::Rejected:
      // Quoted, so the peer's words stay distinct from the surrounding form.
      return "Rejected(" + debug_quote(text) + ")";
    case Kind::ThreadNotFound:
      return "ThreadNotFound";
  }
  return "Unknown";
}

}  // namespace dz::history
