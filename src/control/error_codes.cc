/*
 * Turns the error codes of the phone protocol into the two texts a refusal carries: a wire name
 * and a Chinese message. The control codes go through switches, where codes without a message of
 * their own share a generic one. The peer codes go through one table that is indexed by the enum
 * value, and a compile-time check keeps its rows in enum order. Task manager errors are first
 * mapped to a control code and then take the same two lookups. The code holds no mutable state,
 * and the returned views point at static text, so callers need not copy them.
 */
#include "control/error_codes.h"

#include <array>

namespace dz::control {

// The names are protocol text that the phone reads, so changing one changes the protocol even
// though the enumerator stays the same.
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
  // Reached only by a value that is none of the enumerators. The switch has no default case, which
  // lets the compiler warn when a new enumerator is left without a name.
  return "invalid_peer";
}

// Codes that tell the user what to do or what is wrong have their own text. The others are listed
// by name instead of falling to a default, so a new code needs a deliberate choice between its own
// text and the generic one.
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

// Looks at the kind alone. A duplicate session becomes InvalidTask, so the phone gets
// "invalid_task" with the generic message, while a missing task becomes "task_not_running" with a
// message of its own. Runtime and storage failures end in the same code, and the phone cannot tell
// them apart.
ControlErrorCode task_error_code(TaskError error) {
  switch (error.kind) {
    case TaskError::Kind::NotFound: return ControlErrorCode::TaskNotRunning;
    case TaskError::Kind::DuplicateSession: return ControlErrorCode::InvalidTask;
    case TaskError::Kind::Runtime:
    case TaskError::Kind::Persistence: return ControlErrorCode::TaskServiceFailed;
  }
  // A kind outside the enumerators counts as a service failure, the least specific answer.
  return ControlErrorCode::TaskServiceFailed;
}

namespace {

// One row of the table below. `code` is not needed for the lookup, which goes by position; it is
// there so that the order can be checked. `name` need not be unique: ProcessTreeNoBridge and
// ProcessTreeUnsupported share one name and differ in their message.
struct PeerErrorText {
  PeerErrorCode code;
  std::string_view name;
  std::string_view message;
};

// In enum order (checked below).
constexpr std::array<PeerErrorText, kPeerErrorCodeCount> kPeerErrorTexts{{
    {PeerErrorCode::PeerBusy, "peer_busy", "电脑正在处理上一项操作，请稍候再试。"},
    {PeerErrorCode::SessionAdmissionRejected, "session_admission_rejected", "这份加密连接记录已失效，请重新扫码连接。"},
    {PeerErrorCode::TaskCommandFailed, "task_command_failed", "电脑端没有完成这次任务操作，请查看任务状态或诊断信息。"},
    {PeerErrorCode::InvalidRequestId, "invalid_request_id", "请求标识无效。"},
    {PeerErrorCode::InvalidTaskRequest, "invalid_task_request", "任务标识无效。"},
    {PeerErrorCode::InvalidConversationHistoryRequest, "invalid_conversation_history_request", "结构化历史分页参数无效。"},
    {PeerErrorCode::InvalidProcessSnapshotRequest, "invalid_process_snapshot_request", "进程快照参数无效。"},
    {PeerErrorCode::InvalidProcessTreeRequest, "invalid_process_tree_request", "受管任务进程树参数无效。"},
    {PeerErrorCode::UnsupportedResumeMode, "invalid_resume_command", "这条历史恢复方式不受支持。"},
    {PeerErrorCode::TaskNotFound, "task_not_running", "没有找到这个受管任务。"},
    {PeerErrorCode::TooManyLiveClients, "too_many_live_clients", "这个任务已有过多实时终端连接，请关闭其他终端后重试。"},
    {PeerErrorCode::LiveStateFailed, "live_state_failed", "实时终端状态暂时不可用，请稍后重试。"},
    {PeerErrorCode::TerminalReplayLagged, "terminal_replay_lagged", "终端变化过快，已停止增量回放；请重新打开任务以获取校正快照。"},
    {PeerErrorCode::TerminalEventTooLarge, "terminal_event_too_large", "终端快照过大，暂时无法发送到手机。请缩小终端尺寸后重试。"},
    {PeerErrorCode::TerminalScrollbackTooLarge, "terminal_scrollback_too_large", "终端较早输出超过手机处理上限，只显示当前实时画面。"},
    {PeerErrorCode::InvalidAttachmentChunk, "invalid_attachment_chunk", "附件分片无效，请重新上传。"},
    {PeerErrorCode::AttachmentStagingFailed, "attachment_staging_failed", "附件已安全接收，但本机任务运行时暂时无法将其交给 Agent，请稍后重试。"},
    {PeerErrorCode::PromptTextTooLarge, "terminal_input_too_large", "消息最多 8000 个字符。"},
    {PeerErrorCode::AttachmentSlashCommand, "attachment_slash_command_not_supported", "附件不能和斜杠命令一起发送。"},
    {PeerErrorCode::EmptyPrompt, "empty_prompt", "请输入消息或选择附件。"},
    {PeerErrorCode::AttachmentPromptTooLarge, "attachment_prompt_too_large", "消息和附件引用合计过长，请缩短消息后重试。"},
    {PeerErrorCode::PromptFailed, "attachment_prompt_failed", "消息没有成功发送给 Agent，请确认任务仍在运行。"},
    {PeerErrorCode::PromptImageFailed, "attachment_prompt_failed", "附件已上传，但没有成功发送给 Agent，请在终端中重试。"},
    {PeerErrorCode::AgentHistoryNotSupported, "agent_history_not_supported", "这个 Agent 暂不支持结构化历史恢复，请从已有终端任务继续。"},
    {PeerErrorCode::AgentHistoryListUnavailable, "agent_history_unavailable", "暂时无法读取 Codex 历史；请确认电脑上的 Codex 已登录并可以运行。"},
    {PeerErrorCode::AgentHistoryItemUnavailable, "agent_history_unavailable", "没有找到这条 Codex 历史，请刷新历史列表后重试。"},
    {PeerErrorCode::AgentHistoryTooLarge, "agent_history_too_large", "Codex 历史条目过大，暂时无法发送到手机。"},
    {PeerErrorCode::ConversationHistoryTooLarge, "conversation_history_too_large", "这条结构化历史记录超过手机处理上限，请使用终端历史查看。"},
    {PeerErrorCode::TaskMonitorStatusUnavailable, "task_monitor_status_unavailable", "暂时无法读取本轮任务状态，请稍后重试。"},
    {PeerErrorCode::ProcessTreeNoBridge, "managed_process_tree_unsupported", "当前电脑没有可用的 Tavrin 任务桥接服务，无法读取受管任务进程。"},
    {PeerErrorCode::ProcessTreeUnsupported, "managed_process_tree_unsupported", "当前任务桥接服务版本不支持受管任务进程树，请更新桌面客户端。"},
    {PeerErrorCode::ProcessTreeUnavailable, "managed_process_tree_unavailable", "暂时无法读取这个受管任务的进程，请稍后重试。"},
    {PeerErrorCode::ProcessTreeInvalidResponse, "managed_process_tree_invalid_response", "任务桥接服务返回了无效的受管任务进程响应。"},
    {PeerErrorCode::ProcessTreeTooLarge, "managed_process_tree_too_large", "受管任务进程响应超过手机处理上限。"},
}};

// Compares each row's code with its position. A row left out at the end is caught too: the array
// has a fixed size, so the missing row is zero-filled, its code reads as 0 (PeerBusy) and does not
// match its index.
constexpr bool peer_error_texts_in_enum_order() {
  for (std::size_t i = 0; i < kPeerErrorTexts.size(); ++i) {
    if (static_cast<std::size_t>(kPeerErrorTexts[i].code) != i) return false;
  }
  return true;
}
// Without this, a swapped pair of rows would compile and send the wrong refusal. A new enumerator
// also needs kPeerErrorCodeCount raised, because the check walks the table and not the enum.
static_assert(peer_error_texts_in_enum_order(), "kPeerErrorTexts must list the codes in enum order");

}  // namespace

// Plain indexing without a bounds check, so `code` must be a declared enumerator (values 0 to 33).
// TaskNotFound has value 9 and gives row 9, "task_not_running".
std::string_view peer_error_code_name(PeerErrorCode code) {
  return kPeerErrorTexts[static_cast<std::size_t>(code)].name;
}

// Reads the same row as the name lookup, under the same precondition, so name and message of one
// code belong together.
std::string_view peer_error_code_message(PeerErrorCode code) {
  return kPeerErrorTexts[static_cast<std::size_t>(code)].message;
}

}  // namespace dz::control
