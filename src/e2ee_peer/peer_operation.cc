/*
 * Turns the outcome of a finished peer operation into what the phone is sent.
 * finish_peer_operation picks a finisher by the kind of outcome; where its answer depends on it,
 * the finisher authorises the device again, then sends, and hands a parked terminal subscription
 * back to ctx.slot. An error result ends the session, an empty optional lets the loop go on, and
 * an operation is started by the loop as the follow-up. Only a prepared prompt has one: its
 * delivery. The loop awaits a finisher to its end, so no other request is handled between its
 * check, its send and the restore.
 */
#include "e2ee_peer/peer_operation.h"

#include <string>
#include <utility>

#include "attachments/attachment_store.h"
#include "control/reply.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_attachments.h"
#include "e2ee_peer/peer_send.h"
#include "e2ee_peer/peer_terminal.h"
#include "platform/random.h"

namespace dz {

using control::ControlEnvelope;
using control::ControlErrorCode;
using Finished = Result<std::optional<PeerOperation>, PeerSessionError>;
using Outcome = PeerOperationOutcome;

namespace {

using control::PeerErrorCode;

// Success without a follow-up: the Result holds a value and the optional inside it is empty, so
// the loop starts nothing and its waiting requests may proceed.
Finished done() { return std::optional<PeerOperation>(); }

Task<Finished> send(PeerContext ctx, ControlEnvelope envelope) {
  auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(envelope));
  if (!sent) co_return std::move(sent).failure();
  co_return done();
}

// The views are not copied here, so the text behind them must live until the send is complete. A
// temporary made in the caller's co_await expression does, since it lasts to the end of that full
// expression.
Task<Finished> send_error(PeerContext ctx, std::string_view code, std::string_view message) {
  auto sent = co_await send_peer_error(ctx.transport, ctx.session, code, message);
  if (!sent) co_return std::move(sent).failure();
  co_return done();
}

// Authorises; a refused device is sent the control error instead. True
// when the device is allowed.
Task<Result<bool, PeerSessionError>> admit(PeerContext ctx) {
  // A refusal is an answer, not a failure: only a failed send comes back as an error. Callers
  // therefore test twice, !admitted to end the session and !*admitted to stop quietly with the
  // session still open.
  auto allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  if (allowed) co_return true;
  auto sent = co_await send_control_error(ctx.transport, ctx.session, allowed.error());
  if (!sent) co_return std::move(sent).failure();
  co_return false;
}

// Puts the parked value back; whatever the slot holds now is released.
void restore(PeerContext ctx, TerminalSlot parked) { ctx.slot = std::move(parked); }

Task<Finished> finish_agent(PeerContext ctx, Outcome::Agent outcome) {
  // Ends the session before any authorisation, with nothing sent to the phone.
  if (auto* unencodable = std::get_if<AgentOperationResult::Unencodable>(&outcome.result.value)) {
    co_return fail(PeerSessionError::serialization(unencodable->error));
  }
  // Resume launches are settled inside their operation (see
  // start_agent_operation), so only a reply reaches here.
  auto* result = std::get_if<AgentOperationResult::Reply>(&outcome.result.value);
  if (result == nullptr) co_return done();
  ControlEnvelope reply = std::move(result->envelope);

  // A reply tied to no task needs one authorisation, and its refusal is a plain control error.
  // With a task id, refusals below are task replies instead.
  if (!outcome.task_id) {
    auto admitted = co_await admit(ctx);
    if (!admitted) co_return std::move(admitted).failure();
    if (!*admitted) co_return done();
    co_return co_await send(ctx, std::move(reply));
  }

  // A refusal carries the request id of the reply it stands in for, so the id is read while that
  // reply is still intact.
  const std::string request_id = reply_request_id(reply.body);
  const std::string& task_id = *outcome.task_id;
  auto allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  if (!allowed) {
    ControlEnvelope refused = task_request_error_reply(request_id, task_id, allowed.error());
    co_return co_await send(ctx, std::move(refused));
  }
  const ControlPlane plane = control_plane_of(ctx.app);
  auto task = co_await find_task_for_peer(plane, task_id);
  // The lookup awaited the task store: authorise once more.
  auto still_allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  // Judged before the lookup's own result. A device revoked during the lookup of a missing task
  // gets the authorisation error, not TaskNotFound, and so learns nothing about the task.
  if (!still_allowed) {
    ControlEnvelope refused = task_request_error_reply(request_id, task_id, still_allowed.error());
    co_return co_await send(ctx, std::move(refused));
  }
  if (!task) {
    ControlEnvelope missing = task_request_error_reply(request_id, task_id, PeerErrorCode::TaskNotFound);
    co_return co_await send(ctx, std::move(missing));
  }
  co_return co_await send(ctx, std::move(reply));
}

Task<Finished> finish_launch(PeerContext ctx, Outcome::Launch outcome) {
  // The launch was authorised and then committed (or dropped) inside the
  // operation, and its reply says what happened. It is sent as it is, with
  // no second authorisation: a device revoked since the commit must not be
  // told that a task it started, which exists, was refused. The revocation
  // reaches the phone as its own announcement and close.
  co_return co_await send(ctx, std::move(outcome.reply));
}

Task<Finished> finish_control(PeerContext ctx, Outcome::Control outcome) {
  // A refused device loses the parked subscription: it must subscribe again.
  auto admitted = co_await admit(ctx);
  if (!admitted) co_return std::move(admitted).failure();
  if (!*admitted) co_return done();
  // The reply is optional, the restore below is not: an allowed device gets its subscription back
  // even when there is nothing to send.
  if (outcome.reply) {
    auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(*outcome.reply));
    if (!sent) co_return std::move(sent).failure();
  }
  restore(ctx, std::move(outcome.parked));
  co_return done();
}

Task<Finished> finish_commit(PeerContext ctx, Outcome::Commit outcome) {
  // Returns ahead of admit, so an outcome with nothing to say does not send a refusal either.
  if (std::holds_alternative<Outcome::Commit::NothingToSend>(outcome.result)) co_return done();
  auto admitted = co_await admit(ctx);
  if (!admitted) co_return std::move(admitted).failure();
  if (!*admitted) co_return done();
  if (auto* committed = std::get_if<CommittedAttachment>(&outcome.result)) {
    ControlEnvelope ready = control::new_control_envelope(control::AttachmentReady{
        committed->attachment_id, committed->name, committed->image ? "image" : "document", committed->mime,
        committed->size_bytes});
    co_return co_await send(ctx, std::move(ready));
  }
  if (auto* error = std::get_if<attachments::AttachmentError>(&outcome.result)) {
    co_return co_await send_error(ctx, attachments::attachment_error_code(*error),
                                  attachments::attachment_error_message(*error));
  }
  // Reached by whatever result is neither a committed attachment nor an AttachmentError; the phone
  // gets the general staging code.
  auto sent = co_await send_control_error(ctx.transport, ctx.session, PeerErrorCode::AttachmentStagingFailed);
  if (!sent) co_return std::move(sent).failure();
  co_return done();
}

// Either passes a prepared prompt on to delivery or reports why there is none. Unlike
// finish_control, a refused device keeps its subscription here: each path that ends in this
// function restores the parked value.
Task<Finished> finish_prompt(PeerContext ctx, Outcome::Prompt outcome) {
  using P = Outcome::Prompt;
  if (auto* prompt = std::get_if<PreparedPrompt>(&outcome.result)) {
    auto admitted = co_await admit(ctx);
    if (!admitted || !*admitted) {
      restore(ctx, std::move(outcome.parked));
      if (!admitted) co_return std::move(admitted).failure();
      co_return done();
    }
    // Checks the attachments again (and marks them used).
    auto resolved = co_await ctx.app.attachments->resolve_prompt_attachments(prompt->peer_scope, prompt->task_id,
                                                                             prompt->attachment_ids);
    if (!resolved) {
      auto sent = co_await send_peer_error(ctx.transport, ctx.session,
                                           attachments::attachment_error_code(resolved.error()),
                                           attachments::attachment_error_message(resolved.error()));
      // Restored before the send is judged, so both returns below leave the slot filled as it was.
      restore(ctx, std::move(outcome.parked));
      if (!sent) co_return std::move(sent).failure();
      co_return done();
    }
    // No await lies between disarming the prompt and handing it over, so the coroutine cannot be
    // suspended while holding a prompt that nobody would commit or abort.
    PreparedPrompt ready = std::move(*prompt);
    ready.armed = false;  // handed to delivery, which commits or aborts it
    // The parked subscription travels with the delivery and returns in finish_prompt_delivery. The
    // loop starts this operation before it looks at waiting requests, so none slips in between
    // preparing a prompt and delivering it.
    co_return std::optional<PeerOperation>(
        start_prompt_delivery(ctx.app, std::move(ready), std::move(outcome.parked)));
  }

  // A default Result<void> is a success, so a result that matches no branch below sends nothing
  // and the session goes on.
  Result<void, PeerSessionError> sent;
  if (auto* code = std::get_if<ControlErrorCode>(&outcome.result)) {
    sent = co_await send_control_error(ctx.transport, ctx.session, *code);
  } else if (auto* error = std::get_if<attachments::AttachmentError>(&outcome.result)) {
    sent = co_await send_peer_error(ctx.transport, ctx.session, attachments::attachment_error_code(*error),
                                    attachments::attachment_error_message(*error));
  } else if (auto* refusal = std::get_if<PeerErrorCode>(&outcome.result)) {
    sent = co_await send_control_error(ctx.transport, ctx.session, *refusal);
  } else if (auto* launch = std::get_if<TaskLaunchError>(&outcome.result)) {
    sent = co_await send_peer_error(ctx.transport, ctx.session, launch->code(), launch->user_message());
  } else if (auto* failed = std::get_if<P::PreparingFailed>(&outcome.result)) {
    const PeerErrorCode code = failed->codex_images_passed ? PeerErrorCode::PromptImageFailed : PeerErrorCode::PromptFailed;
    sent = co_await send_control_error(ctx.transport, ctx.session, code);
  } else if (auto* gone = std::get_if<P::TaskGone>(&outcome.result)) {
    ControlEnvelope refused = task_request_error_reply(gone->request_id, gone->task_id, PeerErrorCode::TaskNotFound);
    sent = co_await send_control_message(ctx.transport, ctx.session, std::move(refused));
  }
  restore(ctx, std::move(outcome.parked));
  if (!sent) co_return std::move(sent).failure();
  co_return done();
}

// Calls authorize_peer_device directly rather than admit, because a refused device must also reach
// the restore. The refusal outranks the result: it is sent even when the result is 0.
Task<Finished> finish_prompt_delivery(PeerContext ctx, Outcome::PromptDelivery outcome) {
  auto allowed = co_await authorize_peer_device(ctx.app, ctx.peer);
  Result<void, PeerSessionError> sent;
  if (!allowed) {
    sent = co_await send_control_error(ctx.transport, ctx.session, allowed.error());
  } else if (outcome.result == 0) {
    ControlEnvelope accepted = control::command_accepted_message(new_uuid_v4_string(), "prompt");
    sent = co_await send_control_message(ctx.transport, ctx.session, std::move(accepted));
  } else {
    // Here the result is not 0: 1 gives PromptImageFailed, and any other value, such as 2, gives
    // PromptFailed.
    const PeerErrorCode failed = outcome.result == 1 ? PeerErrorCode::PromptImageFailed : PeerErrorCode::PromptFailed;
    sent = co_await send_control_error(ctx.transport, ctx.session, failed);
  }
  restore(ctx, std::move(outcome.parked));
  if (!sent) co_return std::move(sent).failure();
  co_return done();
}

Task<Finished> finish_scrollback(PeerContext ctx, Outcome::Scrollback outcome) {
  // A refused device gets no scrollback and keeps no subscription.
  auto admitted = co_await admit(ctx);
  if (!admitted) co_return std::move(admitted).failure();
  if (!*admitted) co_return done();
  // Without scrollback the request is still acknowledged and the subscription still restored.
  if (outcome.scrollback) {
    auto messages = terminal_scrollback_messages(outcome.task_id, outcome.scrollback->text,
                                                 outcome.scrollback->truncated);
    if (!messages) co_return fail(PeerSessionError::serialization(messages.error()));
    for (ControlEnvelope& message : *messages) {
      auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(message));
      if (!sent) co_return std::move(sent).failure();
    }
  }
  // The loop forwards live output only after this function returns, so the phone receives the
  // scrollback, then the acknowledgement, then new output.
  restore(ctx, std::move(outcome.parked));
  auto acknowledged = co_await send_acknowledge(ctx.transport, ctx.session, outcome.message_id);
  if (!acknowledged) co_return std::move(acknowledged).failure();
  co_return done();
}

}  // namespace

Task<Finished> finish_peer_operation(PeerContext ctx, PeerOperationOutcome outcome) {
  // The numbers follow the order of the variant's alternatives and must change with it. On a
  // mismatch std::get throws, which ends the session by exception after the loop's release(); an
  // index above 5 falls to the default and must be Scrollback.
  switch (outcome.value.index()) {
    case 0: co_return co_await finish_agent(ctx, std::move(std::get<Outcome::Agent>(outcome.value)));
    case 1: co_return co_await finish_launch(ctx, std::move(std::get<Outcome::Launch>(outcome.value)));
    case 2: co_return co_await finish_control(ctx, std::move(std::get<Outcome::Control>(outcome.value)));
    case 3: co_return co_await finish_commit(ctx, std::move(std::get<Outcome::Commit>(outcome.value)));
    case 4: co_return co_await finish_prompt(ctx, std::move(std::get<Outcome::Prompt>(outcome.value)));
    case 5:
      co_return co_await finish_prompt_delivery(ctx, std::move(std::get<Outcome::PromptDelivery>(outcome.value)));
    default: co_return co_await finish_scrollback(ctx, std::move(std::get<Outcome::Scrollback>(outcome.value)));
  }
}

}  // namespace dz
