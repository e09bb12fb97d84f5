#include "e2ee_peer/peer_attachments.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "control/error_codes.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_attachment_commit.h"
#include "e2ee_peer/peer_prompt.h"
#include "e2ee_peer/peer_send.h"
#include "e2ee_peer/peer_spawned.h"
#include "platform/spawn_end.h"
#include "secure_channel/base64url.h"

namespace dz {

namespace asio = boost::asio;
using Handled = PeerHandled;
using Outcome = PeerOperationOutcome;

namespace {

Handled sent_or_failed(Result<void, PeerSessionError> sent) {
  if (!sent) return std::move(sent).failure();
  return nothing_started();
}

Task<Handled> send_attachment_error(PeerContext ctx, attachments::AttachmentError error) {
  auto sent = co_await send_peer_error(ctx.transport, ctx.session, attachments::attachment_error_code(error),
                                       attachments::attachment_error_message(error));
  co_return sent_or_failed(std::move(sent));
}

// A state without an attachment store (the daemon always has one; partial
// test states may not) refuses every attachment request alike.
Task<Handled> send_store_unavailable(PeerContext ctx) {
  co_return co_await send_attachment_error(ctx, attachments::AttachmentErrc::StorageUnavailable);
}

Task<Handled> begin_attachment(PeerContext ctx, control::BeginAttachment request) {
  // Any existing task will do: a phone may attach files for a stopped task.
  const ControlPlane plane = control_plane_of(ctx.app);
  auto task = co_await find_task_for_peer(plane, request.task_id);
  if (!task) {
    auto sent = co_await send_control_error(ctx.transport, ctx.session, task.error());
    co_return sent_or_failed(std::move(sent));
  }
  auto started = co_await ctx.app.attachments->begin_attachment_upload(
      ctx.peer_scope, std::move(request.task_id), std::move(request.name), request.size_bytes,
      std::move(request.sha256));
  if (!started) co_return co_await send_attachment_error(ctx, started.error());
  control::ControlEnvelope ready = control::new_control_envelope(
      control::AttachmentUploadReady{started->upload_id, started->chunk_bytes, started->ack_interval});
  auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(ready));
  co_return sent_or_failed(std::move(sent));
}

Task<Handled> attachment_chunk(PeerContext ctx, control::AttachmentChunk request) {
  // Checked before the store: a refused chunk leaves the upload as it was.
  std::optional<std::vector<std::uint8_t>> bytes = base64url_decode(request.payload_base64);
  if (!bytes || bytes->empty() || bytes->size() > attachments::kAttachmentChunkBytes) {
    auto sent = co_await send_control_error(ctx.transport, ctx.session, control::PeerErrorCode::InvalidAttachmentChunk);
    co_return sent_or_failed(std::move(sent));
  }
  auto progress = co_await ctx.app.attachments->write_attachment_chunk(ctx.peer_scope, std::move(request.upload_id),
                                                                      request.chunk_index, std::move(*bytes));
  if (!progress) co_return co_await send_attachment_error(ctx, progress.error());
  if (!progress->acknowledge) co_return nothing_started();
  control::ControlEnvelope ack = control::new_control_envelope(
      control::AttachmentProgress{progress->upload_id, progress->next_chunk_index, progress->received_bytes});
  auto sent = co_await send_control_message(ctx.transport, ctx.session, std::move(ack));
  co_return sent_or_failed(std::move(sent));
}

// The operations hold the session-gone signal's sending half and await
// their detached task. Cancelled (the session ending), they yield nothing
// to send; the task runs on and withdraws what it made.
Task<Outcome> await_commit(std::shared_ptr<JoinSlot<Outcome::Commit>> slot, SessionPresence presence) {
  SessionPresence held = std::move(presence);
  const bool joined = co_await join_spawned(slot);
  if (!joined) co_return Outcome{Outcome::Commit{Outcome::Commit::NothingToSend{}}};
  // A task that ended abnormally made nothing the phone can use.
  if (!slot->value) co_return Outcome{Outcome::Commit{Outcome::Commit::StagingFailed{}}};
  co_return Outcome{std::move(*slot->value)};
}

Task<Outcome> await_prompt(std::shared_ptr<JoinSlot<Outcome::Prompt>> slot, SessionPresence presence,
                           TerminalSlot parked) {
  SessionPresence held = std::move(presence);
  const bool joined = co_await join_spawned(slot);
  if (!joined) {
    co_return Outcome{Outcome::Prompt{Outcome::Prompt::NothingToSend{}, std::move(parked)}};
  }
  if (!slot->value) co_return Outcome{Outcome::Prompt{Outcome::Prompt::PreparingFailed{false}, std::move(parked)}};
  Outcome::Prompt prompt = std::move(*slot->value);
  // An armed prompt left in the slot (the session dropped this operation
  // before taking it) is aborted when the slot goes.
  slot->value.reset();
  prompt.parked = std::move(parked);
  co_return Outcome{std::move(prompt)};
}

Task<Outcome> await_delivery(std::shared_ptr<JoinSlot<int>> slot, TerminalSlot parked) {
  const bool joined = co_await join_spawned(slot);
  // A delivery that ended abnormally counts as not delivered.
  const int result = joined && slot->value ? *slot->value : 2;
  co_return Outcome{Outcome::PromptDelivery{result, std::move(parked)}};
}

Task<Handled> commit_attachment(PeerContext ctx, std::string upload_id) {
  const Executor executor = co_await asio::this_coro::executor;
  auto gone = std::make_shared<SessionGoneSignal>();
  auto slot = spawn_joinable(executor, commit_attachments_task(clone_app_state(ctx.app), ctx.peer_scope,
                                                               std::move(upload_id), gone));
  co_return std::optional<PeerOperation>(await_commit(std::move(slot), SessionPresence(gone)));
}

Task<Handled> submit_prompt(PeerContext ctx, std::string message_id, control::SubmitPrompt request) {
  const Executor executor = co_await asio::this_coro::executor;
  // Parked until the prompt is answered, so that terminal events caused by
  // it follow its answer.
  TerminalSlot parked = std::move(ctx.slot);
  ctx.slot.reset();
  auto gone = std::make_shared<SessionGoneSignal>();
  auto slot = spawn_joinable(
      executor, submit_prompt_task(clone_app_state(ctx.app), ctx.peer_scope, std::move(message_id),
                                   std::move(request.task_id), std::move(request.text),
                                   std::move(request.attachment_ids), gone));
  co_return std::optional<PeerOperation>(await_prompt(std::move(slot), SessionPresence(gone), std::move(parked)));
}

// Removes a ended session's uploads and attachments and withdraws from WSL
// the staged copies that no delivery is using.
Task<void> release_scope(AppState app, std::string peer_scope) {
  std::vector<std::string> withdraw = co_await app.attachments->release_peer_scope(std::move(peer_scope));
  for (std::string& id : withdraw) co_await abort_stage_request(app.bridge, std::move(id));
}

}  // namespace

Task<Handled> handle_begin_attachment(PeerContext ctx, control::ControlEnvelope envelope) {
  if (!ctx.app.attachments) co_return co_await send_store_unavailable(ctx);
  co_return co_await begin_attachment(ctx, std::move(std::get<control::BeginAttachment>(envelope.body)));
}

Task<Handled> handle_attachment_chunk(PeerContext ctx, control::ControlEnvelope envelope) {
  if (!ctx.app.attachments) co_return co_await send_store_unavailable(ctx);
  co_return co_await attachment_chunk(ctx, std::move(std::get<control::AttachmentChunk>(envelope.body)));
}

Task<Handled> handle_commit_attachment(PeerContext ctx, control::ControlEnvelope envelope) {
  if (!ctx.app.attachments) co_return co_await send_store_unavailable(ctx);
  co_return co_await commit_attachment(ctx, std::move(std::get<control::CommitAttachment>(envelope.body).upload_id));
}

Task<Handled> handle_submit_prompt(PeerContext ctx, control::ControlEnvelope envelope) {
  if (!ctx.app.attachments) co_return co_await send_store_unavailable(ctx);
  control::SubmitPrompt& prompt = std::get<control::SubmitPrompt>(envelope.body);
  co_return co_await submit_prompt(ctx, std::move(envelope.message_id), std::move(prompt));
}

PeerOperation start_prompt_delivery(const AppState& app, PreparedPrompt prompt, TerminalSlot parked) {
  // Started now, not when the operation first runs: the attachments were
  // just marked as being delivered, and the delivery must settle them even
  // if the session drops the operation before it runs.
  const Executor executor = prompt.executor();
  auto slot = spawn_joinable(executor, deliver_prompt_task(clone_app_state(app), std::move(prompt)));
  return await_delivery(std::move(slot), std::move(parked));
}

void release_peer_attachment_scope(const Executor& executor, const AppState& app, std::string peer_scope) {
  if (!app.attachments) return;
  asio::co_spawn(executor, release_scope(clone_app_state(app), std::move(peer_scope)),
                 LogFailedEnd{"attachment scope release"});
}

}  // namespace dz
