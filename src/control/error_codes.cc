#include "control/error_codes.h"

namespace dz::control {

std::string_view control_error_code_name(ControlErrorCode code) {
  switch (code) {
    case ControlErrorCode::InvalidPeer: return "invalid_peer";
    case ControlErrorCode::DevicePendingApproval: return "device_pending_approval";
    case ControlErrorCode::DeviceRevoked: return "device_revoked";
    case ControlErrorCode::DeviceIdentityMismatch: return "device_identity_mismatch";
    case ControlErrorCode::DesktopOnlyOperation: return "desktop_only_operation";
    case ControlErrorCode::DesktopPolicyRequired: return "desktop_policy_required";
    case ControlErrorCode::InvalidMessageDirection: return "invalid_message_direction";
    case ControlErrorCode::InvalidTask: return "invalid_task";
    case ControlErrorCode::TaskNotRunning: return "task_not_running";
    case ControlErrorCode::InvalidTerminalInput: return "invalid_terminal_input";
    case ControlErrorCode::InvalidTerminalKey: return "invalid_terminal_key";
    case ControlErrorCode::InvalidTerminalSize: return "invalid_terminal_size";
    case ControlErrorCode::TerminalUnavailable: return "terminal_unavailable";
    case ControlErrorCode::DeviceServiceFailed: return "device_service_failed";
    case ControlErrorCode::TaskServiceFailed: return "task_service_failed";
    case ControlErrorCode::TaskSnapshotFailed: return "task_snapshot_failed";
  }
  return "invalid_peer";
}

std::string_view control_error_code_message(ControlErrorCode code) {
  switch (code) {
    case ControlErrorCode::DevicePendingApproval: return "请在电脑的设备管理中允许这台手机。";
    case ControlErrorCode::DeviceRevoked: return "这台设备的授权已撤销，请在电脑端恢复后重试。";
    case ControlErrorCode::DesktopOnlyOperation: return "设备授权只能在电脑端修改。";
    case ControlErrorCode::DesktopPolicyRequired: return "Codex 终端权限只能在电脑端设置。";
    case ControlErrorCode::TaskNotRunning: return "这个任务当前没有运行。";
    case ControlErrorCode::TerminalUnavailable: return "终端控制暂时不可用。";
    case ControlErrorCode::TaskSnapshotFailed: return "任务列表暂时无法发送到手机。";
    case ControlErrorCode::InvalidPeer:
    case ControlErrorCode::DeviceIdentityMismatch:
    case ControlErrorCode::InvalidMessageDirection:
    case ControlErrorCode::InvalidTask:
    case ControlErrorCode::InvalidTerminalInput:
    case ControlErrorCode::InvalidTerminalKey:
    case ControlErrorCode::InvalidTerminalSize:
    case ControlErrorCode::DeviceServiceFailed:
    case ControlErrorCode::TaskServiceFailed:
      return kGenericControlErrorMessage;
  }
  return kGenericControlErrorMessage;
}

ControlErrorCode task_error_code(TaskError error) {
  switch (error.kind) {
    case TaskError::Kind::NotFound: return ControlErrorCode::TaskNotRunning;
    case TaskError::Kind::DuplicateSession: return ControlErrorCode::InvalidTask;
    case TaskError::Kind::Runtime:
    case TaskError::Kind::Persistence: return ControlErrorCode::TaskServiceFailed;
  }
  return ControlErrorCode::TaskServiceFailed;
}

}  // namespace dz::control
