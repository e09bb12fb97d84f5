#include "e2ee_peer/peer_dispatch.h"

#include <string>
#include <utility>

#include "agent_commands/resume_command.h"
#include "control/reply.h"
#include "control/task_snapshot.h"
#include "e2ee_peer/peer_agent.h"
#include "e2ee_peer/peer_attachments.h"
#include "e2ee_peer/peer_send.h"
#include "e2ee_peer/peer_terminal.h"
#include "tasks/task_manager.h"

namespace dz {

using control::ControlEnvelope;
using control::ControlErrorCode;
using Handled = Result<std::optional<PeerOperation>, PeerSessionError>;

namespace {

Handled nothing_started() { return std::optional<PeerOperation>(); }
Handled started(PeerOperation operation) { return std::optional<PeerOperation>(std::move(operation)); }

Task<Handled> reply(PeerContext ctx, ControlEnvelope envelope) {
  auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(envelope));
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

Task<Handled> refuse(PeerContext ctx, ControlErrorCode code) {
  auto sent = co_await send_control_error(ctx.transport, ctx.session, code);
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

Task<Handled> acknowledge(PeerContext ctx, const std::string& message_id) {
  auto sent = co_await send_acknowledge(ctx.transport, ctx.session, message_id);
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

// The control plane's route: it authorises and answers; an acknowledge has
// no reply.
Task<Handled> via_control_plane(PeerContext ctx, ControlEnvelope envelope) {
  const ControlPlane plane = control_plane_of(ctx.app);
  std::optional<ControlEnvelope> answer = co_await handle_control_message(plane, ctx.peer, std::move(envelope));
  if (!answer) co_return nothing_started();
  co_return co_await reply(ctx, std::move(*answer));
}

// ---- Task-bound requests -----------------------------------------------------------

struct TaskBound {
  std::string request_id;
  std::string task_id;
  bool own_checks_pass = false;
  std::string_view code;     // of a failed own check
  std::string_view message;  // of a failed own check
};

// The checks every task-bound request goes through, in order. The task, or
// none when the request has been answered with a refusal.
Task<Result<std::optional<ManagedTask>, PeerSessionError>> look_up_task_bound(PeerContext ctx, const TaskBound& req) {
  using Found = Result<std::optional<ManagedTask>, PeerSessionError>;
  auto answered = [](Result<void, PeerSessionError> sent) -> Found {
    if (!sent) return std::move(sent).failure();
    return std::optional<ManagedTask>();
  };
  if (!is_valid_request_id(req.request_id)) {
    ControlEnvelope bad = peer_error_message("invalid_request_id", "请求标识无效。");
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(bad));
    co_return answered(std::move(sent));
  }
  const ControlPlane plane = control_plane_of(ctx.app);
  auto allowed = co_await authorize_peer_device(plane, ctx.peer);
  if (!allowed) {
    ControlEnvelope refused = task_request_error_reply(req.request_id, req.task_id, allowed.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(refused));
    co_return answered(std::move(sent));
  }
  if (!req.own_checks_pass) {
    ControlEnvelope invalid = task_request_error_reply(req.request_id, req.task_id, req.code, req.message);
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(invalid));
    co_return answered(std::move(sent));
  }
  auto task = co_await find_task_for_peer(plane, req.task_id);
  // The lookup awaited the task store: a revocation stored meanwhile counts.
  auto still_allowed = co_await authorize_peer_device(plane, ctx.peer);
  if (!still_allowed) {
    ControlEnvelope refused = task_request_error_reply(req.request_id, req.task_id, still_allowed.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(refused));
    co_return answered(std::move(sent));
  }
  if (!task) {
    ControlEnvelope missing = task_request_error_reply(req.request_id, req.task_id, task.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(missing));
    co_return answered(std::move(sent));
  }
  co_return std::optional<ManagedTask>(std::move(task).value());
}

bool valid_limit(std::uint16_t limit) { return limit >= 1 && limit <= 80; }

Task<Handled> task_bound_request(PeerContext ctx, control::ControlMessage body) {
  using namespace control;
  TaskBound req;
  switch (message_type(body)) {
    case MessageType::GetTaskMonitorStatus: {
      auto& m = std::get<GetTaskMonitorStatus>(body);
      req = {m.request_id, m.task_id, is_valid_task_id(m.task_id), "invalid_task_request", "任务标识无效。"};
      break;
    }
    case MessageType::GetTaskCapabilities: {
      auto& m = std::get<GetTaskCapabilities>(body);
      req = {m.request_id, m.task_id, is_valid_task_id(m.task_id), "invalid_task_request", "任务标识无效。"};
      break;
    }
    case MessageType::GetConversationHistory: {
      auto& m = std::get<GetConversationHistory>(body);
      const bool ok = is_valid_task_id(m.task_id) && (!m.before || *m.before != 0) && valid_limit(m.limit);
      req = {m.request_id, m.task_id, ok, "invalid_conversation_history_request", "结构化历史分页参数无效。"};
      break;
    }
    case MessageType::GetManagedProcessSnapshot: {
      auto& m = std::get<GetManagedProcessSnapshot>(body);
      req = {m.request_id, m.task_id, is_valid_task_id(m.task_id) && valid_limit(m.limit),
             "invalid_process_snapshot_request", "进程快照参数无效。"};
      break;
    }
    case MessageType::GetManagedProcessTreeSnapshot: {
      auto& m = std::get<GetManagedProcessTreeSnapshot>(body);
      req = {m.request_id, m.task_id, is_valid_task_id(m.task_id) && valid_limit(m.limit),
             "invalid_process_tree_request", "受管任务进程树参数无效。"};
      break;
    }
    default:
      co_return nothing_started();
  }
  auto found = co_await look_up_task_bound(ctx, req);
  if (!found) co_return std::move(found).failure();
  if (!found->has_value()) co_return nothing_started();
  ManagedTask task = std::move(**found);

  switch (message_type(body)) {
    case MessageType::GetTaskCapabilities: {
      ControlEnvelope capabilities = task_capabilities_reply(req.request_id, task, ctx.app.bridge != nullptr);
      co_return co_await reply(ctx, std::move(capabilities));
    }
    case MessageType::GetManagedProcessSnapshot: {
      ControlEnvelope legacy = legacy_process_snapshot_reply(req.request_id, task);
      co_return co_await reply(ctx, std::move(legacy));
    }
    case MessageType::GetTaskMonitorStatus: {
      AgentOperationRequest request{AgentOperationRequest::TaskMonitorStatus{req.request_id, task}};
      co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), task.id));
    }
    case MessageType::GetConversationHistory: {
      auto& m = std::get<GetConversationHistory>(body);
      AgentOperationRequest request{AgentOperationRequest::ConversationHistory{m.before, req.request_id, task, m.limit}};
      co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), task.id));
    }
    case MessageType::GetManagedProcessTreeSnapshot: {
      auto& m = std::get<GetManagedProcessTreeSnapshot>(body);
      AgentOperationRequest request{AgentOperationRequest::ManagedProcessTree{req.request_id, task, m.limit}};
      co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), task.id));
    }
    default:
      co_return nothing_started();
  }
}

// ---- Terminal ---------------------------------------------------------------------

Task<Handled> subscribe_terminal(PeerContext ctx, const std::string& message_id, control::SubscribeTerminal request) {
  auto subscription = co_await subscribe_peer_terminal(ctx.app, ctx.peer, request.task_id, request.after_cursor);
  if (!subscription) {
    // A refused subscribe leaves the slot as it was.
    auto sent = co_await send_subscription_refusal(ctx.transport, ctx.session, subscription.error());
    if (!sent) co_return std::move(sent).failure();
    co_return nothing_started();
  }
  ctx.slot.reset();  // a session streams at most one terminal
  if (request.after_cursor) {
    ctx.slot.emplace(std::move(subscription).value());
    co_return co_await acknowledge(ctx, message_id);
  }
  // Without a cursor the phone first gets the scrollback, then the
  // acknowledgement, then the stream, which starts with a fresh snapshot.
  PeerTerminalSubscription fresh = std::move(subscription).value();
  ScrollbackCapture capture{message_id, fresh.task_id, fresh.session, TerminalSlot(std::move(fresh))};
  co_return started(start_scrollback_operation(ctx.app, std::move(capture)));
}

Task<Handled> terminal_scrollback(PeerContext ctx, const std::string& message_id, std::string task_id) {
  const ControlPlane plane = control_plane_of(ctx.app);
  auto task = co_await find_task_for_peer(plane, std::move(task_id));
  if (!task) co_return co_await refuse(ctx, task.error());
  if (co_await task_session_superseded(ctx.app, *task)) {
    ControlEnvelope superseded = superseded_task_message();
    co_return co_await reply(ctx, std::move(superseded));
  }
  // The current subscription (of any task) waits in the operation and goes
  // on after the scrollback and its acknowledgement.
  ScrollbackCapture capture{message_id, task->id, task->spec.session, std::move(ctx.slot)};
  ctx.slot.reset();
  co_return started(start_scrollback_operation(ctx.app, std::move(capture)));
}

Task<Handled> unsubscribe_terminal(PeerContext ctx, const std::string& message_id, const std::string& task_id) {
  if (ctx.slot && ctx.slot->task_id == task_id) ctx.slot.reset();
  co_return co_await acknowledge(ctx, message_id);
}

Task<Handled> terminal_control(PeerContext ctx, ControlEnvelope envelope) {
  // While the input is delivered the stream waits in the operation, so the
  // acknowledgement reaches the phone before the echo it causes.
  TerminalSlot parked = std::move(ctx.slot);
  ctx.slot.reset();
  const ControlPlane plane = control_plane_of(ctx.app);
  co_return started(start_control_operation(plane, ctx.peer, std::move(envelope), std::move(parked)));
}

// ---- Launches -----------------------------------------------------------------------

Task<Handled> launch_resume(PeerContext ctx, control::LaunchResumeTask request) {
  std::optional<std::string_view> target;
  if (request.target) target = *request.target;
  auto command = build_resume_command(request.provider, request.mode, target);
  if (!command) {
    ControlEnvelope unsupported = peer_error_message("invalid_resume_command", "这条历史恢复方式不受支持。");
    co_return co_await reply(ctx, std::move(unsupported));
  }
  TaskLaunchRequest launch;
  launch.working_directory = std::move(request.cwd);
  launch.provider = request.provider;
  launch.resume_command = std::move(command->display);
  co_return started(start_launch_operation(ctx.app, ctx.peer, std::move(launch), "resume"));
}

// ---- Operations ---------------------------------------------------------------------

Task<PeerOperationOutcome> run_launch(AppState app, PairedPeer peer, TaskLaunchRequest request, std::string kind) {
  auto prepared = co_await app.launcher->prepare_task_launch(std::move(request));
  ControlEnvelope answer = co_await settle_task_launch(app, peer, std::move(prepared), kind);
  co_return PeerOperationOutcome{PeerOperationOutcome::Launch{std::move(answer)}};
}

Task<PeerOperationOutcome> run_agent(AppState app, PairedPeer peer, AgentOperationRequest request,
                                     std::optional<std::string> task_id) {
  AgentOperationResult result = co_await run_agent_operation(app, std::move(request));
  if (auto* launch = std::get_if<AgentOperationResult::ResumeLaunch>(&result.value)) {
    ControlEnvelope answer = co_await settle_task_launch(app, peer, std::move(launch->launch), "resume");
    co_return PeerOperationOutcome{PeerOperationOutcome::Launch{std::move(answer)}};
  }
  co_return PeerOperationOutcome{PeerOperationOutcome::Agent{std::move(result), std::move(task_id)}};
}

Task<PeerOperationOutcome> run_control(ControlPlane plane, PairedPeer peer, ControlEnvelope envelope,
                                       TerminalSlot parked) {
  std::optional<ControlEnvelope> answer = co_await handle_control_message(plane, peer, std::move(envelope));
  co_return PeerOperationOutcome{PeerOperationOutcome::Control{std::move(answer), std::move(parked)}};
}

}  // namespace

PeerOperation start_launch_operation(const AppState& app, const PairedPeer& peer, TaskLaunchRequest request,
                                     std::string_view kind) {
  return run_launch(app, peer, std::move(request), std::string(kind));
}

PeerOperation start_agent_operation(const AppState& app, const PairedPeer& peer, AgentOperationRequest request,
                                    std::optional<std::string> task_id) {
  return run_agent(app, peer, std::move(request), std::move(task_id));
}

PeerOperation start_control_operation(const ControlPlane& plane, const PairedPeer& peer, ControlEnvelope envelope,
                                      TerminalSlot parked) {
  return run_control(plane, peer, std::move(envelope), std::move(parked));
}

ControlEnvelope launch_error_reply(const TaskLaunchError& error) {
  using K = TaskLaunchError::Kind;
  std::string_view message;
  switch (error.kind) {
    case K::Task: message = "任务没有启动，请检查电脑端 Agent 和项目目录。"; break;
    case K::InvalidProjectFolder: message = "项目目录不是有效的绝对路径。"; break;
    case K::InvalidResumeCommand: message = "这条历史恢复命令不受支持。"; break;
    case K::InvalidSessionName: message = "会话名称应为 1 至 80 个可见字符，不能包含换行或控制字符。"; break;
    case K::WslBridgeUnavailable: message = "本机任务运行时暂时不可用，请在电脑端检查 Agent 设置。"; break;
    case K::InvalidBridgeResponse: message = "本机任务运行时返回了无效状态。"; break;
    case K::SessionNameExhausted: message = "同一项目已经存在过多运行任务。"; break;
  }
  return peer_error_message(error.code(), message);
}

Task<ControlEnvelope> settle_task_launch(const AppState& app, PairedPeer peer,
                                         Result<PreparedTaskLaunch, TaskLaunchError> launch,
                                         std::string_view operation) {
  const std::string operation_text(operation);
  const ControlPlane plane = control_plane_of(app);
  auto allowed = co_await authorize_peer_device(plane, peer);
  if (!allowed) co_return control::control_error_message(allowed.error());  // `launch` drops: the lock is free
  if (!launch) co_return launch_error_reply(launch.error());
  PreparedTaskLaunch prepared = std::move(launch).value();
  auto committed = co_await app.launcher->commit_task_launch(std::move(prepared));
  if (!committed) co_return launch_error_reply(committed.error());
  co_return control::command_accepted_message(committed->command.command_id, operation_text);
}

Task<Result<void, PeerSessionError>> send_task_snapshot(PeerTransport& transport, E2eeSession& session,
                                                        const AppState& app) {
  auto tasks = co_await app.tasks->store()->list_tasks();
  if (!tasks) co_return fail(PeerSessionError::task_state(std::move(tasks).error()));
  std::optional<std::string> default_directory = app.default_working_directory;
  auto snapshot = control::build_task_snapshot(std::move(tasks).value(), std::move(default_directory));
  if (!snapshot) co_return fail(PeerSessionError::control(snapshot.error()));
  co_return co_await send_control_message(transport, session, std::move(snapshot).value());
}

Task<Handled> handle_peer_request(PeerContext ctx, ControlEnvelope envelope) {
  using control::MessageType;
  const MessageType type = control::message_type(envelope.body);
  switch (type) {
    // Answered by the dispatcher itself, after authorising.
    case MessageType::LaunchTask:
    case MessageType::LaunchResumeTask:
    case MessageType::GetTaskSnapshot:
    case MessageType::ListAgentHistory:
    case MessageType::ResumeAgentHistory:
    case MessageType::GetTerminalScrollback:
    case MessageType::UnsubscribeTerminal:
    case MessageType::TerminalInput:
    case MessageType::TerminalKeyInput:
    case MessageType::ResizeTerminal:
    case MessageType::BeginAttachment:
    case MessageType::AttachmentChunk:
    case MessageType::CommitAttachment:
    case MessageType::SubmitPrompt: {
      const ControlPlane plane = control_plane_of(ctx.app);
      auto allowed = co_await authorize_peer_device(plane, ctx.peer);
      if (!allowed) co_return co_await refuse(ctx, allowed.error());
      break;
    }
    // Authorised by their own checks.
    case MessageType::GetTaskMonitorStatus:
    case MessageType::GetTaskCapabilities:
    case MessageType::GetConversationHistory:
    case MessageType::GetManagedProcessSnapshot:
    case MessageType::GetManagedProcessTreeSnapshot:
      co_return co_await task_bound_request(ctx, std::move(envelope.body));
    case MessageType::SubscribeTerminal: {
      control::SubscribeTerminal request = std::move(std::get<control::SubscribeTerminal>(envelope.body));
      co_return co_await subscribe_terminal(ctx, envelope.message_id, std::move(request));
    }
    // Everything else is the control plane's: heartbeat, acknowledge,
    // start, stop, open, the device operations a phone may not perform and
    // the types only the desktop sends.
    default:
      co_return co_await via_control_plane(ctx, std::move(envelope));
  }

  switch (type) {
    case MessageType::LaunchTask: {
      auto& m = std::get<control::LaunchTask>(envelope.body);
      TaskLaunchRequest launch;
      launch.working_directory = std::move(m.cwd);
      launch.provider = m.provider;
      launch.display_name = std::move(m.display_name);
      co_return started(start_launch_operation(ctx.app, ctx.peer, std::move(launch), "start"));
    }
    case MessageType::LaunchResumeTask: {
      control::LaunchResumeTask request = std::move(std::get<control::LaunchResumeTask>(envelope.body));
      co_return co_await launch_resume(ctx, std::move(request));
    }
    case MessageType::GetTaskSnapshot: {
      auto sent = co_await send_task_snapshot(ctx.transport, ctx.session, ctx.app);
      if (!sent) co_return std::move(sent).failure();
      co_return nothing_started();
    }
    case MessageType::ListAgentHistory: {
      auto& m = std::get<control::ListAgentHistory>(envelope.body);
      AgentOperationRequest request{AgentOperationRequest::ListAgentHistory{m.limit, m.provider}};
      co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::nullopt));
    }
    case MessageType::ResumeAgentHistory: {
      auto& m = std::get<control::ResumeAgentHistory>(envelope.body);
      AgentOperationRequest request{AgentOperationRequest::ResumeAgentHistory{std::move(m.thread_id), m.provider}};
      co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::nullopt));
    }
    case MessageType::GetTerminalScrollback: {
      std::string task_id = std::move(std::get<control::GetTerminalScrollback>(envelope.body).task_id);
      co_return co_await terminal_scrollback(ctx, envelope.message_id, std::move(task_id));
    }
    case MessageType::UnsubscribeTerminal: {
      const std::string& task_id = std::get<control::UnsubscribeTerminal>(envelope.body).task_id;
      co_return co_await unsubscribe_terminal(ctx, envelope.message_id, task_id);
    }
    case MessageType::TerminalInput:
    case MessageType::TerminalKeyInput:
    case MessageType::ResizeTerminal:
      co_return co_await terminal_control(ctx, std::move(envelope));
    default:  // the attachment and prompt requests
      co_return co_await handle_attachment_request(ctx, std::move(envelope));
  }
}

}  // namespace dz
