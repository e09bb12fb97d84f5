// TerminalControl: typing into, pressing keys in and resizing a running
// task's terminal; ControlRuntime, its implementation over the task bridge.
//
// Each call is one bridge command for the task's tmux session (only the
// session of the task is used). Every failure, including a missing bridge,
// any bridge error and a reply of the wrong kind, is terminal_unavailable;
// the caller has already checked the text, the key and the size. No lock
// and no state beyond the optional bridge; calls may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/error_codes.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::wsl_bridge {

class BridgeClient;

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

class ControlRuntime final : public TerminalControl {
 public:
  /// `bridge` null: every call fails at once and nothing is sent.
  explicit ControlRuntime(std::shared_ptr<BridgeClient> bridge) : bridge_(std::move(bridge)) {}

  Task<Result<void, control::ControlErrorCode>> send_terminal_text(const ManagedTask& task,
                                                                    std::string text) override;
  Task<Result<void, control::ControlErrorCode>> send_terminal_key(const ManagedTask& task,
                                                                   std::uint8_t key) override;
  Task<Result<void, control::ControlErrorCode>> set_terminal_size(const ManagedTask& task, std::uint16_t columns,
                                                                   std::uint16_t rows) override;

 private:
  std::shared_ptr<BridgeClient> bridge_;
};

}  // namespace dz::wsl_bridge
