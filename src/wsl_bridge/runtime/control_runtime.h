// ControlRuntime: TerminalControl (tasks/terminal_control.h) over the task
// bridge.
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

#include "tasks/terminal_control.h"

namespace dz::wsl_bridge {

class BridgeClient;

class ControlRuntime final : public dz::TerminalControl {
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
