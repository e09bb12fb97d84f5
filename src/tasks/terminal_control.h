// TerminalControl: typing into, pressing keys in and resizing a running
// task's terminal. The daemon's implementation over the task bridge is
// ControlRuntime (wsl_bridge/runtime/control_runtime.h); the doors see only
// this interface, so they need not link the bridge runtime.
//
// The caller has already checked the text, the key and the size; every
// failure is terminal_unavailable. Implementations may be called
// concurrently, for the same or different tasks.
#pragma once

#include <cstdint>
#include <string>

#include "control/error_codes.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

class TerminalControl {
 public:
  virtual ~TerminalControl() = default;
  /// Types `text` as a bracketed paste, not submitted, without key delay.
  virtual Task<Result<void, control::ControlErrorCode>> send_terminal_text(const ManagedTask& task,
                                                                            std::string text) = 0;
  /// Presses the key with TerminalKey code `key` (0 to 16).
  virtual Task<Result<void, control::ControlErrorCode>> send_terminal_key(const ManagedTask& task,
                                                                           std::uint8_t key) = 0;
  virtual Task<Result<void, control::ControlErrorCode>> set_terminal_size(const ManagedTask& task,
                                                                           std::uint16_t columns,
                                                                           std::uint16_t rows) = 0;
};

}  // namespace dz
