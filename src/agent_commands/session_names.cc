/*
 * Checks names in layers, each built on the one before: the shared identifier shape, then the
 * reserved names, then the ban on dots for tmux.
 */
#include "agent_commands/session_names.h"

namespace dz {

namespace {
// Compares plain ranges, so no locale plays a part and the bytes of non-ASCII letters are refused
// whether char is signed or not.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_ascii_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  if (!is_ascii_alnum(text[0])) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<void, BridgeRequestError> validate_task_session_name(std::string_view name) {
  if (!is_ascii_identifier(name, MAX_TASK_SESSION_NAME_BYTES)) {
    return fail(BridgeRequestError::Kind::InvalidSessionName);
  }
  // Runs after the shape check, so a malformed name is reported as InvalidSessionName.
  for (std::string_view reserved : RESERVED_SESSION_NAMES) {
    if (name == reserved) return fail(BridgeRequestError::Kind::ServiceSession);
  }
  return {};
}

Result<void, BridgeRequestError> validate_tmux_session_name(std::string_view name) {
  if (auto valid = validate_task_session_name(name); !valid) return valid;
  if (name.find('.') != std::string_view::npos) return fail(BridgeRequestError::Kind::InvalidSessionName);
  return {};
}

}  // namespace dz
