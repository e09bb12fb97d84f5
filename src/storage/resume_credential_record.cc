/*
 * Renders a ResumeError as a sentence or as its kind's name, switching on `kind`; only Persistence
 * adds the cause held in `text`.
 */
#include "storage/resume_credential_record.h"

#include "platform/any_error.h"

namespace dz {

std::string ResumeError::display() const {
  switch (kind) {
    case Kind::Rejected:
      return "resume admission was rejected";
    case Kind::Expired:
      return "resume credential expired";
    case Kind::Random:
      return "operating-system random source failed";
    case Kind::Persistence:
      return "resume credential persistence failed: " + text;
  }
  return {};
}

std::string ResumeError::debug() const {
  switch (kind) {
    case Kind::Rejected:
      return "Rejected";
    case Kind::Expired:
      return "Expired";
    case Kind::Random:
      return "Random";
    case Kind::Persistence:
      // Quoted to mark where the cause begins and ends inside the parentheses.
      return "Persistence(" + debug_quote(text) + ")";
  }
  return {};
}

}  // namespace dz
