/*
 * Matches text against the name table; index 2, "tab", becomes TerminalKey::Tab, so both lists
 * must keep one order.
 */
#include "control/terminal_keys.h"

namespace dz::control {

std::optional<TerminalKey> parse_terminal_key(std::string_view text) {
  for (std::size_t i = 0; i < kTerminalKeyNames.size(); ++i) {
    if (kTerminalKeyNames[i] == text) return static_cast<TerminalKey>(i);
  }
  return std::nullopt;
}

}  // namespace dz::control
