/*
 * Turns terminal text, key and size calls into SendText, SendKey and Resize commands for the
 * session named in the task's spec. Each method copies what it needs into the command before it
 * awaits, then expect_reply sends it and reduces the reply to success or terminal_unavailable.
 */
#include "wsl_bridge/runtime/control_runtime.h"

#include "control/terminal_keys.h"
#include "wsl_bridge/bridge_client.h"

namespace dz::wsl_bridge {

namespace {

using control::ControlErrorCode;
using Outcome = Result<void, ControlErrorCode>;

// Sends `command` and succeeds only on a reply of kind `Expected`; its
// contents are not examined. Bridge errors are not reported further.
template <class Expected>
Task<Outcome> expect_reply(std::shared_ptr<BridgeClient> bridge, BridgeCommand command) {
  if (!bridge) co_return fail(ControlErrorCode::TerminalUnavailable);
  auto reply = co_await send_bridge_request(std::move(bridge), std::move(command));
  // The error test comes first because the reply may be dereferenced only on success.
  if (!reply || !std::holds_alternative<Expected>(*reply)) co_return fail(ControlErrorCode::TerminalUnavailable);
  co_return Outcome{};
}

}  // namespace

// Bracketed paste lets the program in the terminal tell this text from typed keys, and submit
// false asks for no submission afterwards.
Task<Outcome> ControlRuntime::send_terminal_text(const ManagedTask& task, std::string text) {
  if (!bridge_) co_return fail(ControlErrorCode::TerminalUnavailable);
  command::SendText send;
  send.session = task.spec.session;
  send.text = std::move(text);
  send.submit = false;
  send.bracketed_paste = true;
  send.key_delay_ms = 0;
  BridgeCommand cmd = std::move(send);
  co_return co_await expect_reply<payload::InputAccepted>(bridge_, std::move(cmd));
}

Task<Outcome> ControlRuntime::send_terminal_key(const ManagedTask& task, std::uint8_t key) {
  // The key is an index into kTerminalKeyNames, so the bound has to be tested before the lookup
  // below.
  if (!bridge_ || key >= control::kTerminalKeyNames.size()) co_return fail(ControlErrorCode::TerminalUnavailable);
  BridgeCommand cmd = command::SendKey{task.spec.session, std::string(control::kTerminalKeyNames[key])};
  co_return co_await expect_reply<payload::InputAccepted>(bridge_, std::move(cmd));
}

Task<Outcome> ControlRuntime::set_terminal_size(const ManagedTask& task, std::uint16_t columns, std::uint16_t rows) {
  if (!bridge_) co_return fail(ControlErrorCode::TerminalUnavailable);
  BridgeCommand cmd = command::Resize{task.spec.session, columns, rows};
  co_return co_await expect_reply<payload::Resized>(bridge_, std::move(cmd));
}

}  // namespace dz::wsl_bridge
