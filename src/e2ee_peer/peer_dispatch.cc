/*
 * Turns one decrypted request from the phone into a reply, a refusal or a running operation.
 * handle_peer_request looks up the message type in a compile-time table, checks the device, and
 * then either calls the control plane, calls a handler here, or walks a request about one task
 * through look_up_task_bound first. Handlers share the lent PeerContext. Quick ones send their
 * reply before returning, while slow ones return an operation that owns copies of what it needs.
 * Launches meet again in settle_task_launch, which checks the device a second time before
 * committing. A failure result means the session must end, whereas a refusal that was sent counts
 * as handled.
 */
#include "e2ee_peer/peer_dispatch.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "agent_commands/resume_command.h"
#include "control/reply.h"
#include "control/task_snapshot.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_agent.h"
#include "e2ee_peer/peer_attachments.h"
#include "e2ee_peer/peer_send.h"
#include "e2ee_peer/peer_terminal.h"
#include "tasks/task_manager.h"

namespace dz {

using control::ControlEnvelope;
using control::ControlErrorCode;
using control::MessageType;
using control::PeerErrorCode;
using Handled = PeerHandled;

namespace {

// Wraps an operation as a success with a value, the counterpart of nothing_started(). The explicit
// optional keeps the two layers apart: the outer Result says whether the session survives, the
// inner optional whether something is now in flight.
Handled started(PeerOperation operation) { return std::optional<PeerOperation>(std::move(operation)); }

// Sends a finished envelope at once. Only a failed send becomes a failure here; the content of the
// envelope, even an error message, does not end the session.
Task<Handled> reply(PeerContext ctx, ControlEnvelope envelope) {
  auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(envelope));
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

// A template so that refusals with a PeerErrorCode and with a ControlErrorCode share one body.
// Once the error has been sent the request is settled, so the session goes on with nothing in
// flight.
template <class Code>
Task<Handled> refuse(PeerContext ctx, Code code) {
  auto sent = co_await send_control_error(ctx.transport, ctx.session, code);
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

// Takes the id by reference, which is sound because callers await it at once and keep the envelope
// holding the id in their own coroutine frame until it finishes.
Task<Handled> acknowledge(PeerContext ctx, const std::string& message_id) {
  auto sent = co_await send_acknowledge(ctx.transport, ctx.session, message_id);
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

// ---- Control plane answers ----------------------------------------------------------

Task<PeerOperationOutcome> run_parked_answer(ControlPlane plane, ControlAnswer answer, ControlEnvelope envelope,
                                             TerminalSlot parked) {
  // `parked` is not touched while the answer runs. It lives in this coroutine's frame and is
  // handed back in the outcome together with the optional reply, so whoever receives the outcome
  // can put the stream back.
  std::optional<ControlEnvelope> answered = co_await answer(plane, std::move(envelope));
  co_return PeerOperationOutcome{PeerOperationOutcome::Control{std::move(answered), std::move(parked)}};
}

// Not a coroutine: the slot is emptied before this returns, so no terminal output can be taken
// from it between this call and the start of the operation.
Handled answer_parked(PeerContext ctx, const ControlPlane& plane, ControlAnswer answer, ControlEnvelope envelope) {
  // While the input is delivered the stream waits in the operation, so the
  // acknowledgement reaches the phone before the echo it causes.
  TerminalSlot parked = std::move(ctx.slot);
  // Moving out of the slot does not by itself mark it empty, as a moved-from optional still holds
  // a value. Without the reset the session would see a hollow subscription as a live one.
  ctx.slot.reset();
  return started(run_parked_answer(plane, answer, std::move(envelope), std::move(parked)));
}

// ---- Task-bound requests -----------------------------------------------------------

// What every request about one task is checked by: its ids, and the
// refusal of its own checks (absent when they pass).
struct TaskBound {
  std::string request_id;
  std::string task_id;
  // Recorded by the check but not acted on there, so that look_up_task_bound can put the request
  // id and device checks ahead of it.
  std::optional<PeerErrorCode> invalid;
};
using TaskBoundCheck = TaskBound (*)(const control::ControlMessage& body);
using TaskBoundHandler = Task<Handled> (*)(PeerContext ctx, ControlEnvelope envelope, TaskBound request,
                                           ManagedTask task);

// Both ends are included: 1 and 80 pass, 0 and 81 are refused. Limits are not clamped, so a caller
// asking for too much gets an error, not a shorter answer.
bool valid_limit(std::uint16_t limit) { return limit >= 1 && limit <= 80; }

template <class M>
bool names_a_task(const M& m) {
  return is_valid_task_id(m.task_id);
}
template <class M>
bool names_a_task_and_limit(const M& m) {
  return is_valid_task_id(m.task_id) && valid_limit(m.limit);
}
// `before` may be absent, but when present it must not be zero. For example, no `before` with
// limit 80 passes, `before` 0 with limit 20 fails, and `before` 5 with limit 0 fails.
bool valid_page(const control::GetConversationHistory& m) {
  return is_valid_task_id(m.task_id) && (!m.before || *m.before != 0) && valid_limit(m.limit);
}

// Each instantiation is a plain function, so its address can stand in the constexpr table. M must
// be the body type of the row's message type: std::get throws std::bad_variant_access when the
// variant holds another alternative.
template <class M, bool (*Valid)(const M&), PeerErrorCode Invalid>
TaskBound task_bound_check(const control::ControlMessage& body) {
  const M& m = std::get<M>(body);
  // The ids are copied and the body stays intact, because handlers such as conversation_history
  // still read `before` and `limit` from the envelope afterwards.
  TaskBound req{m.request_id, m.task_id, std::nullopt};
  if (!Valid(m)) req.invalid = Invalid;
  return req;
}

// The checks every task-bound request goes through, in order; refusals are
// task_request_error naming the request. The task, or none when the request
// has been answered with a refusal.
Task<Result<std::optional<ManagedTask>, PeerSessionError>> look_up_task_bound(PeerContext ctx, const TaskBound& req) {
  using Found = Result<std::optional<ManagedTask>, PeerSessionError>;
  // Turns the result of sending a refusal into the result of the lookup. A failed send stays a
  // failure and ends the session; a successful one becomes an empty optional, which tells the
  // caller the phone already has its answer.
  auto answered = [](Result<void, PeerSessionError> sent) -> Found {
    if (!sent) return std::move(sent).failure();
    return std::optional<ManagedTask>();
  };
  // Comes first because the later refusals carry the request id. With a malformed id there is
  // nothing usable to tie a task_request_error to, so this one goes out as a plain control error.
  if (!is_valid_request_id(req.request_id)) {
    auto sent = co_await send_control_error(ctx.transport, ctx.session, PeerErrorCode::InvalidRequestId);
    co_return answered(std::move(sent));
  }
  // Stands before the check of the arguments, so a device that may not ask learns nothing about
  // its request. A revoked phone sending limit 0 gets the authorisation error, not the one for the
  // limit.
  auto allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  if (!allowed) {
    ControlEnvelope refused = task_request_error_reply(req.request_id, req.task_id, allowed.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(refused));
    co_return answered(std::move(sent));
  }
  // The last check before the task store is consulted, so a task id that failed is_valid_task_id
  // never reaches find_task_for_peer from here.
  if (req.invalid) {
    ControlEnvelope invalid = task_request_error_reply(req.request_id, req.task_id, *req.invalid);
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(invalid));
    co_return answered(std::move(sent));
  }
  const ControlPlane plane = control_plane_of(ctx.app);
  auto task = co_await find_task_for_peer(plane, req.task_id);
  // The lookup awaited the task store: a revocation stored meanwhile counts.
  auto still_allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  // Looked at before the lookup's own result, so a device revoked during the wait is not told
  // whether the task exists.
  if (!still_allowed) {
    ControlEnvelope refused = task_request_error_reply(req.request_id, req.task_id, still_allowed.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(refused));
    co_return answered(std::move(sent));
  }
  // A lookup error is reported under the same request id, and the session continues; it does not
  // become a PeerSessionError.
  if (!task) {
    ControlEnvelope missing = task_request_error_reply(req.request_id, req.task_id, task.error());
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(missing));
    co_return answered(std::move(sent));
  }
  co_return std::optional<ManagedTask>(std::move(task).value());
}

Task<Handled> task_capabilities(PeerContext ctx, ControlEnvelope, TaskBound req, ManagedTask task) {
  // Answers from the task already found and needs no operation. The last argument only tells
  // whether the app has a `bridge` set.
  ControlEnvelope capabilities = task_capabilities_reply(req.request_id, task, ctx.app.bridge != nullptr);
  co_return co_await reply(ctx, std::move(capabilities));
}

Task<Handled> legacy_process_snapshot(PeerContext ctx, ControlEnvelope, TaskBound req, ManagedTask task) {
  // Built from the request id and the task alone; `limit` was checked on the way in but is not
  // passed on here.
  ControlEnvelope legacy = legacy_process_snapshot_reply(req.request_id, task);
  co_return co_await reply(ctx, std::move(legacy));
}

Task<Handled> task_monitor_status(PeerContext ctx, ControlEnvelope, TaskBound req, ManagedTask task) {
  // Copied before `task` is moved into the request below. The id travels next to the operation and
  // comes back in its outcome, as run_agent shows.
  std::string task_id = task.id;
  AgentOperationRequest request{AgentOperationRequest::TaskMonitorStatus{std::move(req.request_id), std::move(task)}};
  co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::move(task_id)));
}

Task<Handled> conversation_history(PeerContext ctx, ControlEnvelope envelope, TaskBound req, ManagedTask task) {
  // Refers into `envelope`, which this coroutine owns, so `m` stays valid until the request has
  // been built. `limit` has already passed valid_page.
  const auto& m = std::get<control::GetConversationHistory>(envelope.body);
  std::string task_id = task.id;
  AgentOperationRequest request{
      AgentOperationRequest::ConversationHistory{m.before, std::move(req.request_id), std::move(task), m.limit}};
  co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::move(task_id)));
}

Task<Handled> managed_process_tree(PeerContext ctx, ControlEnvelope envelope, TaskBound req, ManagedTask task) {
  // `limit` is within 1 to 80 here, because the route's check ran names_a_task_and_limit and a
  // request that failed it does not get this far.
  const auto& m = std::get<control::GetManagedProcessTreeSnapshot>(envelope.body);
  std::string task_id = task.id;
  AgentOperationRequest request{
      AgentOperationRequest::ManagedProcessTree{std::move(req.request_id), std::move(task), m.limit}};
  co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::move(task_id)));
}

// The common road of the TaskBound rows: extract and check, look up, then hand over. The handler
// runs only with a task in hand, so handlers need no refusals of their own for a bad id or a
// missing task.
Task<Handled> task_bound_request(PeerContext ctx, TaskBoundCheck check, TaskBoundHandler handle,
                                 ControlEnvelope envelope) {
  TaskBound req = check(envelope.body);
  auto found = co_await look_up_task_bound(ctx, req);
  if (!found) co_return std::move(found).failure();
  // The refusal has already been sent. Sending anything more here would answer one request twice.
  if (!found->has_value()) co_return nothing_started();
  ManagedTask task = std::move(**found);
  co_return co_await handle(ctx, std::move(envelope), std::move(req), std::move(task));
}

// ---- Terminal ---------------------------------------------------------------------

Task<Handled> subscribe_terminal(PeerContext ctx, ControlEnvelope envelope) {
  // Only the body is moved out; message_id is a separate member of the envelope and stays readable
  // for the acknowledgement.
  control::SubscribeTerminal request = std::move(std::get<control::SubscribeTerminal>(envelope.body));
  const std::string& message_id = envelope.message_id;
  auto subscription = co_await subscribe_peer_terminal(ctx.app, request.task_id, request.after_cursor);
  if (!subscription) {
    // A refused subscribe leaves the slot as it was.
    auto sent = co_await send_subscription_refusal(ctx.transport, ctx.session, subscription.error());
    if (!sent) co_return std::move(sent).failure();
    co_return nothing_started();
  }
  // Dropped only now that the new subscription exists, so a failed request for task B leaves a
  // running stream of task A alone. Subscribing again to the same task also replaces its stream.
  ctx.slot.reset();  // a session streams at most one terminal
  // A cursor means the phone resumes from a known position, so no scrollback is captured: the
  // stream takes the slot and the acknowledgement is sent directly, without an operation.
  if (request.after_cursor) {
    ctx.slot.emplace(std::move(subscription).value());
    co_return co_await acknowledge(ctx, message_id);
  }
  // Without a cursor the phone first gets the scrollback, then the
  // acknowledgement, then the stream, which starts with a fresh snapshot.
  PeerTerminalSubscription fresh = std::move(subscription).value();
  // Braced initialisers are evaluated from left to right, so the task id and session are read
  // before `fresh` is moved into the last field. Changing the order of the fields would read from
  // a moved-from subscription. The slot stays empty meanwhile, the new stream waiting inside the
  // capture.
  ScrollbackCapture capture{message_id, fresh.task_id, fresh.session, TerminalSlot(std::move(fresh))};
  co_return started(start_scrollback_operation(ctx.app, std::move(capture)));
}

Task<Handled> terminal_scrollback(PeerContext ctx, ControlEnvelope envelope) {
  std::string task_id = std::move(std::get<control::GetTerminalScrollback>(envelope.body).task_id);
  const ControlPlane plane = control_plane_of(ctx.app);
  auto task = co_await find_task_for_peer(plane, std::move(task_id));
  if (!task) co_return co_await refuse(ctx, task.error());
  // Checked before the slot is touched. Both early answers, the refused lookup and this message,
  // therefore leave the current terminal stream where it is, and neither is followed by an
  // acknowledgement.
  if (co_await task_session_superseded(ctx.app, *task)) {
    ControlEnvelope superseded = superseded_task_message();
    co_return co_await reply(ctx, std::move(superseded));
  }
  // The current subscription (of any task) waits in the operation and goes
  // on after the scrollback and its acknowledgement.
  ScrollbackCapture capture{envelope.message_id, task->id, task->spec.session, std::move(ctx.slot)};
  // The move above may leave the slot looking occupied; the reset makes it empty while the
  // operation holds the stream. If nothing was subscribed, an empty slot travels through the
  // operation instead.
  ctx.slot.reset();
  co_return started(start_scrollback_operation(ctx.app, std::move(capture)));
}

Task<Handled> unsubscribe_terminal(PeerContext ctx, ControlEnvelope envelope) {
  const std::string& task_id = std::get<control::UnsubscribeTerminal>(envelope.body).task_id;
  // Compares ids so that a late unsubscribe for task A does not stop a stream of task B that has
  // since replaced it. The acknowledgement is sent either way, so repeating an unsubscribe is
  // harmless.
  if (ctx.slot && ctx.slot->task_id == task_id) ctx.slot.reset();
  co_return co_await acknowledge(ctx, envelope.message_id);
}

// ---- Launches, snapshots and agent reads --------------------------------------------------

Task<Handled> launch_task(PeerContext ctx, ControlEnvelope envelope) {
  auto& m = std::get<control::LaunchTask>(envelope.body);
  // Only the directory, provider and display name come from the phone. resume_command is left
  // unset, which is what separates this from the request launch_resume builds.
  TaskLaunchRequest launch;
  launch.working_directory = std::move(m.cwd);
  launch.provider = m.provider;
  launch.display_name = std::move(m.display_name);
  co_return started(start_launch_operation(ctx.app, ctx.peer, std::move(launch), "start"));
}

Task<Handled> launch_resume(PeerContext ctx, ControlEnvelope envelope) {
  // Moved into a local that owns its strings, since `target` below is only a view into
  // request.target and must stay valid while the command is built.
  control::LaunchResumeTask request = std::move(std::get<control::LaunchResumeTask>(envelope.body));
  std::optional<std::string_view> target;
  if (request.target) target = *request.target;
  auto command = build_resume_command(request.provider, request.mode, target);
  // Refused before any operation starts, so an unsupported combination of provider and mode never
  // reaches the launcher.
  if (!command) co_return co_await refuse(ctx, PeerErrorCode::UnsupportedResumeMode);
  TaskLaunchRequest launch;
  launch.working_directory = std::move(request.cwd);
  launch.provider = request.provider;
  launch.resume_command = std::move(command->display);
  co_return started(start_launch_operation(ctx.app, ctx.peer, std::move(launch), "resume"));
}

Task<Handled> task_snapshot(PeerContext ctx, ControlEnvelope) {
  // Sent directly, not as an operation. Unlike in most handlers, a failure to read or build the
  // data, not just to send it, also comes back as a failure.
  auto sent = co_await send_task_snapshot(ctx.transport, ctx.session, ctx.app);
  if (!sent) co_return std::move(sent).failure();
  co_return nothing_started();
}

Task<Handled> list_agent_history(PeerContext ctx, ControlEnvelope envelope) {
  auto& m = std::get<control::ListAgentHistory>(envelope.body);
  AgentOperationRequest request{AgentOperationRequest::ListAgentHistory{m.limit, m.provider}};
  // The missing task id marks a read that belongs to no single task; run_agent passes it back
  // unchanged.
  co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::nullopt));
}

Task<Handled> resume_agent_history(PeerContext ctx, ControlEnvelope envelope) {
  auto& m = std::get<control::ResumeAgentHistory>(envelope.body);
  // Goes through the agent operation and not the launch one, because the agent side decides what
  // comes back. When that is a ResumeLaunch, run_agent settles it like any other launch.
  AgentOperationRequest request{AgentOperationRequest::ResumeAgentHistory{std::move(m.thread_id), m.provider}};
  co_return started(start_agent_operation(ctx.app, ctx.peer, std::move(request), std::nullopt));
}

// ---- The routing table ------------------------------------------------------------------

using PeerHandler = Task<Handled> (*)(PeerContext ctx, ControlEnvelope envelope);

// How the dispatcher runs a route, and with it how the device is
// authorised: every kind but TaskBound is authorised by the dispatcher
// before anything of the route runs, and a refused device gets the
// control `error`; a TaskBound request is authorised inside its own checks
// (after its request id, and again after the task lookup), refusals being
// task_request_error.
enum class RouteKind : std::uint8_t {
  Answer,          // the control plane's answer, sent at once
  ParkedAnswer,    // the control plane's answer run as the operation, the terminal stream parked in it
  Session,         // a handler of the session's own (answers and/or starts the operation)
  TaskBound,       // a request about one task: checked, looked up, then handled
  DesktopToPhone,  // sent by the desktop only: refused as "invalid_message_direction"
};

// Only the pointers named for a row's kind are set and the others stay null, so `kind` must be
// looked at before a pointer is called.
struct PeerRoute {
  MessageType type;
  RouteKind kind;
  ControlAnswer answer = nullptr;     // Answer, ParkedAnswer
  PeerHandler handle = nullptr;       // Session
  TaskBoundCheck check = nullptr;     // TaskBound
  TaskBoundHandler on_task = nullptr; // TaskBound
};

// These builders let a row give just what its kind needs. As constexpr functions they keep the
// whole table a compile-time constant that first_bad_route can inspect.
constexpr PeerRoute answered(MessageType t, ControlAnswer a) { return {t, RouteKind::Answer, a}; }
constexpr PeerRoute parked(MessageType t, ControlAnswer a) { return {t, RouteKind::ParkedAnswer, a}; }
constexpr PeerRoute session(MessageType t, PeerHandler h) { return {t, RouteKind::Session, nullptr, h}; }
constexpr PeerRoute task_bound(MessageType t, TaskBoundCheck c, TaskBoundHandler h) {
  return {t, RouteKind::TaskBound, nullptr, nullptr, c, h};
}
constexpr PeerRoute desktop_sends(MessageType t) { return {t, RouteKind::DesktopToPhone}; }

using control::GetConversationHistory;
using control::GetManagedProcessSnapshot;
using control::GetManagedProcessTreeSnapshot;
using control::GetTaskCapabilities;
using control::GetTaskMonitorStatus;
using T = MessageType;

// One row per message type, in enum order (checked below).
constexpr std::array<PeerRoute, control::kMessageTypeCount> kPeerRoutes{{
    answered(T::Heartbeat, &answer_heartbeat),
    answered(T::Acknowledge, &answer_acknowledge),
    desktop_sends(T::DeviceApprovalRequest),
    answered(T::ApproveDevice, &answer_device_operation),
    answered(T::RevokeDevice, &answer_device_operation),
    answered(T::DeleteDevice, &answer_device_operation),
    desktop_sends(T::DeviceStatusChanged),
    desktop_sends(T::ResumeCredentialGranted),
    answered(T::StartTask, &answer_start_task),
    session(T::LaunchTask, &launch_task),
    session(T::LaunchResumeTask, &launch_resume),
    answered(T::StopTask, &answer_stop_task),
    answered(T::OpenTask, &answer_open_task),
    session(T::GetTaskSnapshot, &task_snapshot),
    task_bound(T::GetTaskMonitorStatus,
               &task_bound_check<GetTaskMonitorStatus, &names_a_task, PeerErrorCode::InvalidTaskRequest>,
               &task_monitor_status),
    desktop_sends(T::TaskMonitorStatus),
    task_bound(T::GetTaskCapabilities,
               &task_bound_check<GetTaskCapabilities, &names_a_task, PeerErrorCode::InvalidTaskRequest>,
               &task_capabilities),
    desktop_sends(T::TaskCapabilities),
    task_bound(T::GetConversationHistory,
               &task_bound_check<GetConversationHistory, &valid_page, PeerErrorCode::InvalidConversationHistoryRequest>,
               &conversation_history),
    desktop_sends(T::ConversationHistoryPage),
    task_bound(T::GetManagedProcessSnapshot,
               &task_bound_check<GetManagedProcessSnapshot, &names_a_task_and_limit,
                                 PeerErrorCode::InvalidProcessSnapshotRequest>,
               &legacy_process_snapshot),
    task_bound(T::GetManagedProcessTreeSnapshot,
               &task_bound_check<GetManagedProcessTreeSnapshot, &names_a_task_and_limit,
                                 PeerErrorCode::InvalidProcessTreeRequest>,
               &managed_process_tree),
    desktop_sends(T::ManagedProcessSnapshot),
    desktop_sends(T::TaskRequestError),
    session(T::ListAgentHistory, &list_agent_history),
    session(T::ResumeAgentHistory, &resume_agent_history),
    desktop_sends(T::AgentHistorySnapshot),
    session(T::SubscribeTerminal, &subscribe_terminal),
    session(T::GetTerminalScrollback, &terminal_scrollback),
    session(T::UnsubscribeTerminal, &unsubscribe_terminal),
    desktop_sends(T::CommandAccepted),
    desktop_sends(T::TaskSnapshot),
    parked(T::TerminalInput, &answer_terminal_input),
    parked(T::TerminalKeyInput, &answer_terminal_key),
    desktop_sends(T::TerminalOutput),
    desktop_sends(T::TerminalEvent),
    desktop_sends(T::TerminalEventChunk),
    desktop_sends(T::TerminalScrollback),
    desktop_sends(T::TerminalScrollbackChunk),
    parked(T::ResizeTerminal, &answer_resize_terminal),
    session(T::BeginAttachment, &handle_begin_attachment),
    desktop_sends(T::AttachmentUploadReady),
    session(T::AttachmentChunk, &handle_attachment_chunk),
    desktop_sends(T::AttachmentProgress),
    session(T::CommitAttachment, &handle_commit_attachment),
    desktop_sends(T::AttachmentReady),
    session(T::SubmitPrompt, &handle_submit_prompt),
    desktop_sends(T::Error),
}};

// Each row sits at its type's index, and is refused for direction exactly
// when the type is one the desktop sends.
constexpr std::size_t first_bad_route() {
  // Returns the index of the first faulty row, or the table's size when there is none. Had the
  // StopTask and OpenTask rows been swapped, the row at index 11 would carry type 12 and the
  // result would be 11.
  for (std::size_t i = 0; i < kPeerRoutes.size(); ++i) {
    const PeerRoute& r = kPeerRoutes[i];
    // The second test uses == on purpose: a row is bad when both sides agree, that is, when the
    // phone may send the type yet the row refuses it, or may not send it yet the row serves it.
    if (static_cast<std::size_t>(r.type) != i ||
        (r.kind == RouteKind::DesktopToPhone) == control::phone_may_send(r.type)) {
      return i;
    }
  }
  return kPeerRoutes.size();
}
// Stops the build on a bad row. It also catches a forgotten one: missing rows at the end are
// zero-filled, so their type would be 0 and not match their index.
static_assert(first_bad_route() == control::kMessageTypeCount);

// A direct index without a search or bounds check. It relies on the assertion above and on `type`
// being one of the declared enumerators.
const PeerRoute& route_of(MessageType type) { return kPeerRoutes[static_cast<std::size_t>(type)]; }

// ---- Operations ---------------------------------------------------------------------

Task<PeerOperationOutcome> run_launch(AppState app, PairedPeer peer, TaskLaunchRequest request, std::string kind) {
  // Parameters are taken by value because the operation outlives the request that started it, and
  // with it the lent PeerContext. A failed preparation is not handled here but passed on, so that
  // the device check comes before any launch error is told.
  auto prepared = co_await app.launcher->prepare_task_launch(std::move(request));
  ControlEnvelope answer = co_await settle_task_launch(app, peer, std::move(prepared), kind);
  co_return PeerOperationOutcome{PeerOperationOutcome::Launch{std::move(answer)}};
}

Task<PeerOperationOutcome> run_agent(AppState app, PairedPeer peer, AgentOperationRequest request,
                                     std::optional<std::string> task_id) {
  AgentOperationResult result = co_await run_agent_operation(app, std::move(request));
  // A resume launch is turned into a Launch outcome and its task id is dropped. Settling happens
  // inside the operation, while `result` still owns the prepared launch.
  if (auto* launch = std::get_if<AgentOperationResult::ResumeLaunch>(&result.value)) {
    ControlEnvelope answer = co_await settle_task_launch(app, peer, std::move(launch->launch), "resume");
    co_return PeerOperationOutcome{PeerOperationOutcome::Launch{std::move(answer)}};
  }
  co_return PeerOperationOutcome{PeerOperationOutcome::Agent{std::move(result), std::move(task_id)}};
}

}  // namespace

PeerOperation start_launch_operation(const AppState& app, const PairedPeer& peer, TaskLaunchRequest request,
                                     std::string_view kind) {
  // Copies `kind` into a string, since a view could dangle once the caller has returned. `app` and
  // `peer` are likewise copied into the coroutine's parameters.
  return run_launch(app, peer, std::move(request), std::string(kind));
}

PeerOperation start_agent_operation(const AppState& app, const PairedPeer& peer, AgentOperationRequest request,
                                    std::optional<std::string> task_id) {
  return run_agent(app, peer, std::move(request), std::move(task_id));
}

ControlEnvelope launch_error_reply(const TaskLaunchError& error) {
  return peer_error_message(error.code(), error.user_message());
}

Task<ControlEnvelope> settle_task_launch(const AppState& app, PairedPeer peer,
                                         Result<PreparedTaskLaunch, TaskLaunchError> launch,
                                         std::string_view operation) {
  const std::string operation_text(operation);
  const ControlPlane plane = control_plane_of(app);
  // Needed although handle_peer_request has already authorised the device: preparing takes awaited
  // steps, and a revocation during them must stop the commit.
  auto allowed = co_await authorize_peer_device(plane, peer);
  if (!allowed) co_return control::control_error_message(allowed.error());  // `launch` drops: the lock is free
  // After the device check, so a revoked phone gets the refusal and not the details of why a
  // launch failed.
  if (!launch) co_return launch_error_reply(launch.error());
  PreparedTaskLaunch prepared = std::move(launch).value();
  auto committed = co_await app.launcher->commit_task_launch(std::move(prepared));
  if (!committed) co_return launch_error_reply(committed.error());
  // `operation_text` is the "start" or "resume" given by the caller, letting the phone tell which
  // kind of launch this command id belongs to.
  co_return control::command_accepted_message(committed->command.command_id, operation_text);
}

Task<Result<void, PeerSessionError>> send_task_snapshot(PeerTransport& transport, E2eeSession& session,
                                                        const AppState& app) {
  auto tasks = co_await app.tasks->store()->list_tasks();
  // Both failures below and this one use fail(), so they end the session; the two constructors
  // only record whether the store or the building of the message was at fault.
  if (!tasks) co_return fail(PeerSessionError::task_state(std::move(tasks).error()));
  std::optional<std::string> default_directory = app.default_working_directory;
  auto snapshot = control::build_task_snapshot(std::move(tasks).value(), std::move(default_directory));
  if (!snapshot) co_return fail(PeerSessionError::control(snapshot.error()));
  co_return co_await send_control_message(transport, session, std::move(snapshot).value());
}

// Covers Answer and ParkedAnswer alike without telling them apart: a caller that gets a non-null
// pointer does not learn that the route would have parked the terminal.
ControlAnswer control_answer_of(MessageType type) { return route_of(type).answer; }

Task<Handled> handle_peer_request(PeerContext ctx, ControlEnvelope envelope) {
  const PeerRoute& route = route_of(control::message_type(envelope.body));
  // Branches off before the common device check, because these requests do their own and answer
  // with task_request_error instead of the control `error`.
  if (route.kind == RouteKind::TaskBound) {
    co_return co_await task_bound_request(ctx, route.check, route.on_task, std::move(envelope));
  }
  const ControlPlane plane = control_plane_of(ctx.app);
  auto allowed = co_await authorize_peer_device(plane, ctx.peer);
  if (!allowed) co_return co_await refuse(ctx, allowed.error());
  switch (route.kind) {
    case RouteKind::Answer: {
      // Heartbeats take this road: it is what every phone pays most often.
      std::optional<ControlEnvelope> answered = co_await route.answer(plane, std::move(envelope));
      if (!answered) co_return nothing_started();  // an acknowledge has no reply
      co_return co_await reply(ctx, std::move(*answered));
    }
    // The answer is not awaited here. It is started as the operation, so this returns at once and
    // the session loop carries on while the input is delivered.
    case RouteKind::ParkedAnswer: co_return answer_parked(ctx, plane, route.answer, std::move(envelope));
    case RouteKind::Session: co_return co_await route.handle(ctx, std::move(envelope));
    // TaskBound returned above and is listed only to keep the switch complete. What falls through
    // to the refusal is a type the desktop sends, from a device that has passed its check.
    case RouteKind::TaskBound:
    case RouteKind::DesktopToPhone: break;
  }
  co_return co_await refuse(ctx, ControlErrorCode::InvalidMessageDirection);
}

}  // namespace dz
