// TerminalKey: the 17 named keys a phone may press with terminal_key_input,
// and the names the task bridge's send_key command takes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::control {

enum class TerminalKey : std::uint8_t {
  Enter,
  Escape,
  Tab,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  PageUp,
  PageDown,
  Home,
  End,
  CtrlC,
  CtrlD,
  CtrlZ,
  CtrlL,
};

inline constexpr std::array<std::string_view, 17> kTerminalKeyNames{
    "enter", "escape", "tab",  "backspace", "delete", "up",     "down",   "left",   "right",
    "page_up", "page_down", "home", "end", "ctrl_c", "ctrl_d", "ctrl_z", "ctrl_l",
};

constexpr std::string_view terminal_key_name(TerminalKey key) {
  return kTerminalKeyNames[static_cast<std::size_t>(key)];
}

/// The key whose name is exactly `text`: case-sensitive, no trimming, no
/// aliases ("Enter", " enter", "ctrl-c" and "pageup" are not keys).
std::optional<TerminalKey> parse_terminal_key(std::string_view text);

}  // namespace dz::control
