// ControlErrorCode: the control plane's refusals, each with its wire name
// (the "code" of an `error` message) and its Chinese message for the phone.
//
// Callers: the reply builders (reply.h), the task snapshot, the peer
// session and the control plane. Lookups are total and never fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/task_error.h"

namespace dz::control {

enum class ControlErrorCode : std::uint8_t {
  InvalidPeer,              ///< the claimed identity fails validate_peer_device_claim
  DevicePendingApproval,    ///< unknown fingerprint, or still awaiting approval
  DeviceRevoked,            ///< the device has been revoked
  DeviceIdentityMismatch,   ///< no stored key, or another key than the claimed one
  DesktopOnlyOperation,     ///< a phone tried to approve, revoke or delete a device
  DesktopPolicyRequired,    ///< a phone asked for a Codex mode other than "inherit"
  InvalidMessageDirection,  ///< a phone sent a type only the desktop sends
  InvalidTask,              ///< a task spec was refused, or its session is taken
  TaskNotRunning,           ///< the task is not found or not running
  InvalidTerminalInput,     ///< terminal input was refused
  InvalidTerminalKey,       ///< not one of the TerminalKey names
  InvalidTerminalSize,      ///< a terminal size was refused
  TerminalUnavailable,      ///< the terminal control of a running task failed
  DeviceServiceFailed,      ///< the device store failed during authorisation
  TaskServiceFailed,        ///< the task service failed at run time or in storage
  TaskSnapshotFailed,       ///< the task snapshot could not be written
};

inline constexpr std::size_t kControlErrorCodeCount = 16;

/// The message shared by the codes that have none of their own.
inline constexpr std::string_view kGenericControlErrorMessage = "请求未完成，请检查输入或电脑端状态。";

/// Wire name, e.g. "invalid_peer".
std::string_view control_error_code_name(ControlErrorCode code);
/// The code's own Chinese message, or the generic one.
std::string_view control_error_code_message(ControlErrorCode code);

/// What a task manager failure tells the phone. The failure's text is
/// dropped: it may name desktop paths or database details.
ControlErrorCode task_error_code(TaskError error);

}  // namespace dz::control
