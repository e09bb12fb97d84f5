// Typing into a tmux pane without handing user text to tmux's parsers: text
// goes through load-buffer's standard input and paste-buffer, or one key at
// a time as hexadecimal bytes (send-keys -H). Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bridge/bridge_error.h"
#include "bridge/tmux.h"
#include "platform/result.h"

namespace dz::bridge {

class TerminalInput {
 public:
  explicit TerminalInput(const Tmux& tmux) : tmux_(tmux) {}

  /// Pastes `text` (paste markers already stripped) into the session's
  /// active pane. With `bracketed`, tmux wraps it in paste markers when the
  /// program asked for bracketed paste. SessionNotRunning when the session
  /// is gone.
  Result<void, BridgeFault> paste(std::string_view session, std::string_view text, bool bracketed) const;

  /// Types `text` one character at a time, pausing `delay` after each. The
  /// pauses together never exceed `budget` (the delay shrinks to fit); a
  /// text too long to type, or the rest of one when the budget is spent, is
  /// pasted instead.
  Result<void, BridgeFault> type(std::string_view session, std::string_view text, std::chrono::milliseconds delay,
                                 std::chrono::milliseconds budget) const;

  /// Presses one key by its tmux name ("Enter", "C-c").
  Result<void, BridgeFault> press(std::string_view session, std::string_view tmux_key) const;

 private:
  const Tmux& tmux_;
};

}  // namespace dz::bridge
