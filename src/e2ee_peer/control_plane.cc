/*
 * Answers the control messages of a paired phone. Each message goes through
 * handle_control_message, which authorizes the device again, picks an answer function by message
 * type and hands the envelope over. The answer functions check their input, call the task manager
 * or the terminal control, and turn failures into control error messages instead of passing them
 * up. Text and key input share one lock per session. Registration stands apart: it stores a
 * pending device, which authorization refuses until its status is Allowed.
 */
#include "e2ee_peer/control_plane.h"

#include <string>
#include <utility>
#include <vector>

#include "agent_commands/agent_launch_command.h"
#include "agent_commands/project_directory.h"
#include "agent_commands/session_names.h"
#include "control/peer_claims.h"
#include "control/reply.h"
#include "control/terminal_keys.h"
#include "control/unicode_text.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_dispatch.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/base64url.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/terminal_control.h"
#include "tasks/terminal_input_locks.h"

namespace dz {

using control::ControlEnvelope;
using control::ControlErrorCode;

namespace {

control::PeerDeviceClaim claim_of(const PairedPeer& peer) {
  return control::PeerDeviceClaim{peer.name, peer.public_key_base64, peer.fingerprint};
}

// Carries the id of the task command, not of the phone's message; the terminal answers echo the
// message id instead.
ControlEnvelope accepted(const TaskCommand& command, std::string_view operation) {
  return control::command_accepted_message(command.command_id, operation);
}

ControlEnvelope terminal_reply(const Result<void, ControlErrorCode>& done, std::string_view message_id) {
  if (!done) return control::control_error_message(done.error());
  return control::acknowledge_message(message_id);
}

}  // namespace

ControlPlane control_plane_of(const AppState& state) {
  return ControlPlane{state.devices, state.tasks, state.terminal, state.input_locks};
}

// Passes only a device whose stored key equals the peer's and whose status is Allowed. The claim
// is validated first, so a malformed one never reaches the store.
Task<Result<void, ControlErrorCode>> authorize_peer_device(const ControlPlane& plane, const PairedPeer& peer) {
  if (auto valid = control::validate_peer_device_claim(claim_of(peer)); !valid) co_return fail(valid.error());
  auto found = co_await plane.devices->store()->find_device_by_fingerprint(peer.fingerprint);
  if (!found) co_return fail(ControlErrorCode::DeviceServiceFailed);
  // An unknown device gets the same code as one awaiting approval; a failing store has its own
  // code above.
  if (!*found) co_return fail(ControlErrorCode::DevicePendingApproval);
  const DeviceRecord& record = **found;
  // A matching fingerprint is not enough: the full key must match too, and a record without a key
  // is refused. This precedes the status check, so a revoked record with another key reports the
  // mismatch, not the revocation.
  if (!record.public_key_base64 || *record.public_key_base64 != peer.public_key_base64) {
    co_return fail(ControlErrorCode::DeviceIdentityMismatch);
  }
  switch (record.status) {
    case DeviceStatus::Pending: co_return fail(ControlErrorCode::DevicePendingApproval);
    case DeviceStatus::Revoked: co_return fail(ControlErrorCode::DeviceRevoked);
    case DeviceStatus::Allowed: co_return Result<void, ControlErrorCode>{};
  }
  // Reached only if the status holds a value outside the three cases; such a device is refused
  // rather than let in.
  co_return fail(ControlErrorCode::DevicePendingApproval);
}

// Awaits the inner call instead of returning its task, because that call takes the plane by
// reference and this local one must live until it finishes.
Task<Result<void, ControlErrorCode>> authorize_peer_device(const AppState& state, const PairedPeer& peer) {
  const ControlPlane plane = control_plane_of(state);
  co_return co_await authorize_peer_device(plane, peer);
}

// Stores the peer as a new Pending device under a fresh UUID. Saving goes through the registry
// rather than straight to the store, so a successful save is also announced. Registering grants no
// access by itself, and any registry error comes back as DeviceServiceFailed.
Task<Result<DeviceCommandOutcome, ControlErrorCode>> register_paired_device(const ControlPlane& plane,
                                                                            const PairedPeer& peer) {
  if (auto valid = control::validate_peer_device_claim(claim_of(peer)); !valid) co_return fail(valid.error());
  DeviceRecord record;
  record.id = new_uuid_v4_string();
  record.name = peer.name;
  record.fingerprint = peer.fingerprint;
  record.public_key_base64 = peer.public_key_base64;
  record.status = DeviceStatus::Pending;
  record.created_at_ms = now_unix_ms();
  // Copied rather than read from the clock again, so both times of a new record are equal.
  record.updated_at_ms = record.created_at_ms;
  DeviceCommand command = DeviceCommand::Register{std::move(record)};
  auto saved = co_await plane.devices->save_device_record(std::move(command));
  if (!saved) co_return fail(ControlErrorCode::DeviceServiceFailed);
  co_return std::move(saved).value();
}

// A missing task is reported as TaskNotRunning, the code that find_running_task_for_peer also
// gives for a task in another state, so the phone cannot tell the two apart.
Task<Result<ManagedTask, ControlErrorCode>> find_task_for_peer(const ControlPlane& plane, std::string task_id) {
  auto found = co_await plane.tasks->store()->get_task(std::move(task_id));
  if (!found) co_return fail(control::task_error_code(found.error()));
  if (!found->has_value()) co_return fail(ControlErrorCode::TaskNotRunning);
  co_return std::move(**found);
}

Task<Result<ManagedTask, ControlErrorCode>> find_running_task_for_peer(const ControlPlane& plane,
                                                                       std::string task_id) {
  auto task = co_await find_task_for_peer(plane, std::move(task_id));
  // Only a found task is tested; a lookup error passes through unchanged.
  if (task && task->status != TaskStatus::Running) co_return fail(ControlErrorCode::TaskNotRunning);
  co_return task;
}

// Checks a phone's task before anything is started. The first failed check decides the error: a
// permission mode other than Inherit gives DesktopPolicyRequired even if other fields are bad too,
// and the remaining checks all give InvalidTask.
Result<void, ControlErrorCode> check_peer_task_spec(const TaskSpec& spec) {
  // The computer's Codex policy is set on the desktop only; a phone may not
  // ask for more.
  if (spec.codex_permission_mode != CodexPermissionMode::Inherit) return fail(ControlErrorCode::DesktopPolicyRequired);
  // The bridge's own rule: a name it would refuse must not be recorded as
  // a task that then only fails.
  if (!validate_tmux_session_name(spec.session)) return fail(ControlErrorCode::InvalidTask);
  // Every phone's task snapshot carries the project name of every active
  // task; an unbounded one would push the snapshot over its budget and
  // leave every phone without a task list.
  if (!is_valid_display_name(spec.project_name)) return fail(ControlErrorCode::InvalidTask);
  if (!is_linux_path(spec.working_directory)) return fail(ControlErrorCode::InvalidTask);
  // The command is built only to learn whether it can be; the result is dropped.
  if (!build_agent_launch_command(spec)) return fail(ControlErrorCode::InvalidTask);
  return {};
}

Task<std::optional<ControlEnvelope>> answer_heartbeat(const ControlPlane&, ControlEnvelope envelope) {
  co_return control::acknowledge_message(envelope.message_id);
}

// No reply is sent, since acknowledging an acknowledgement could go back and forth without end.
Task<std::optional<ControlEnvelope>> answer_acknowledge(const ControlPlane&, ControlEnvelope) {
  co_return std::nullopt;
}

Task<std::optional<ControlEnvelope>> answer_device_operation(const ControlPlane&, ControlEnvelope) {
  co_return control::control_error_message(ControlErrorCode::DesktopOnlyOperation);
}

// The spec is checked before the task manager sees it, so a refused one starts nothing.
Task<std::optional<ControlEnvelope>> answer_start_task(const ControlPlane& plane, ControlEnvelope envelope) {
  TaskSpec spec = std::move(std::get<control::StartTask>(envelope.body).spec);
  if (auto checked = check_peer_task_spec(spec); !checked) co_return control::control_error_message(checked.error());
  auto started = co_await plane.tasks->start_managed_task(std::move(spec), false);
  if (!started) co_return control::control_error_message(control::task_error_code(started.error()));
  co_return accepted(started->command, "start");
}

Task<std::optional<ControlEnvelope>> answer_stop_task(const ControlPlane& plane, ControlEnvelope envelope) {
  // The id goes straight to the task manager without the running check the terminal answers make;
  // whatever it refuses is mapped to a control error.
  auto stopped = co_await plane.tasks->stop_managed_task(std::move(std::get<control::StopTask>(envelope.body).task_id));
  if (!stopped) co_return control::control_error_message(control::task_error_code(stopped.error()));
  co_return accepted(*stopped, "stop");
}

Task<std::optional<ControlEnvelope>> answer_open_task(const ControlPlane& plane, ControlEnvelope envelope) {
  auto opened = co_await plane.tasks->open_managed_task(std::move(std::get<control::OpenTask>(envelope.body).task_id));
  if (!opened) co_return control::control_error_message(control::task_error_code(opened.error()));
  co_return accepted(*opened, "open");
}

// The task is looked up before the input is decoded, so a task that is not running is reported
// even when the bytes are bad too. The request refers into the envelope, which stays in this
// coroutine; moving the task id out leaves the bytes and the message id usable.
Task<std::optional<ControlEnvelope>> answer_terminal_input(const ControlPlane& plane, ControlEnvelope envelope) {
  control::TerminalInput& request = std::get<control::TerminalInput>(envelope.body);
  auto task = co_await find_running_task_for_peer(plane, std::move(request.task_id));
  if (!task) co_return control::control_error_message(task.error());
  std::optional<std::vector<std::uint8_t>> bytes = base64url_decode(request.bytes_base64);
  // The limit applies to the decoded bytes, not to the longer base64 text; exactly
  // kMaxTerminalInputBytes is still accepted.
  if (!bytes || bytes->size() > kMaxTerminalInputBytes) {
    co_return control::control_error_message(ControlErrorCode::InvalidTerminalInput);
  }
  std::string text(bytes->begin(), bytes->end());
  // Each message must be complete UTF-8 by itself. The two bytes C3 A9 pass as one character, but
  // a message that ends after C3 is refused, so a sender must not split a character.
  if (!is_valid_utf8(text)) co_return control::control_error_message(ControlErrorCode::InvalidTerminalInput);
  // Held until the coroutine ends, and so across the send: inputs from these answers to one
  // session cannot interleave. It is taken after the checks, so a refused message never waits for
  // it.
  TerminalInputLocks::Held held = co_await plane.input_locks->lock(task->spec.session);
  auto sent = co_await plane.terminal->send_terminal_text(*task, std::move(text));
  co_return terminal_reply(sent, envelope.message_id);
}

Task<std::optional<ControlEnvelope>> answer_terminal_key(const ControlPlane& plane, ControlEnvelope envelope) {
  control::TerminalKeyInput& request = std::get<control::TerminalKeyInput>(envelope.body);
  auto task = co_await find_running_task_for_peer(plane, std::move(request.task_id));
  if (!task) co_return control::control_error_message(task.error());
  std::optional<control::TerminalKey> key = control::parse_terminal_key(request.key);
  if (!key) co_return control::control_error_message(ControlErrorCode::InvalidTerminalKey);
  // The same lock, by session name, that text input takes, so a key cannot land in the middle of a
  // text being sent.
  TerminalInputLocks::Held held = co_await plane.input_locks->lock(task->spec.session);
  auto sent = co_await plane.terminal->send_terminal_key(*task, static_cast<std::uint8_t>(*key));
  co_return terminal_reply(sent, envelope.message_id);
}

// Both limits of each dimension are themselves allowed.
Task<std::optional<ControlEnvelope>> answer_resize_terminal(const ControlPlane& plane, ControlEnvelope envelope) {
  control::ResizeTerminal& request = std::get<control::ResizeTerminal>(envelope.body);
  // The size is checked before the lookup: a bad size is refused whatever
  // the task.
  if (request.columns < kMinTerminalColumns || request.columns > kMaxTerminalColumns ||
      request.rows < kMinTerminalRows || request.rows > kMaxTerminalRows) {
    co_return control::control_error_message(ControlErrorCode::InvalidTerminalSize);
  }
  auto task = co_await find_running_task_for_peer(plane, std::move(request.task_id));
  if (!task) co_return control::control_error_message(task.error());
  auto sent = co_await plane.terminal->set_terminal_size(*task, request.columns, request.rows);
  co_return terminal_reply(sent, envelope.message_id);
}

// Entry point for a phone's message; an empty result means nothing is sent back. The plane is held
// by reference across every await, so it must outlive the returned task.
Task<std::optional<ControlEnvelope>> handle_control_message(const ControlPlane& plane, const PairedPeer& peer,
                                                            ControlEnvelope envelope) {
  // Runs for each message, heartbeats included, so a revoked device is refused from its next
  // message on.
  auto allowed = co_await authorize_peer_device(plane, peer);
  if (!allowed) co_return control::control_error_message(allowed.error());
  // The type is read here, before the envelope is moved into the answer function.
  const ControlAnswer answer = control_answer_of(control::message_type(envelope.body));
  // The types only the desktop sends, and the requests that need a
  // session: refused rather than silently ignored.
  if (answer == nullptr) co_return control::control_error_message(ControlErrorCode::InvalidMessageDirection);
  co_return co_await answer(plane, std::move(envelope));
}

}  // namespace dz
