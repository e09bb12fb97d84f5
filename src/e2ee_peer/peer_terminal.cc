/*
 * Subscribes a phone to a task's terminal and turns terminal output into control messages of
 * limited size. A subscription passes through the task lookup, the check for a newer task on the
 * same session and the live feed; a refusal at any of them travels as one variant that is later
 * mapped to an error message. Live events and scrollback share one cutting routine, to which each
 * supplies its payload and its chunk message. The builders only return envelopes, in index order,
 * and leave sending to their caller.
 */
#include "e2ee_peer/peer_terminal.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "control/reply.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_live_feed.h"
#include "e2ee_peer/peer_send.h"
#include "platform/byte_view.h"
#include "secure_channel/base64url.h"
#include "tasks/task_manager.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz {

using control::ControlEnvelope;

namespace {

// Compact JSON length of an envelope, as the channel will seal it.
Result<std::size_t, control::EnvelopeWriteError> envelope_size(const ControlEnvelope& envelope) {
  // Measures the written JSON rather than the raw text, because escaping makes it longer: a
  // newline in the text takes two bytes, a backslash and an n.
  std::string out;
  auto written = control::write_control_envelope_json(envelope, out);
  if (!written) return fail(written.error());
  return out.size();
}

// Division rounded up. With P for PEER_CHUNK_BYTES, 0 bytes give 0 chunks, P bytes give 1, and 2P
// + 1 bytes give (3P) / P = 3.
std::size_t chunk_count_for(std::size_t bytes) { return (bytes + PEER_CHUNK_BYTES - 1) / PEER_CHUNK_BYTES; }

// substr shortens the last piece to what is left, but throws when the start lies past the end, so
// `i` must stay below the chunk count. For 2P + 1 bytes the pieces start at 0, P and 2P, and the
// last holds one byte.
std::string_view piece(std::string_view payload, std::size_t i) {
  return payload.substr(i * PEER_CHUNK_BYTES, PEER_CHUNK_BYTES);
}

}  // namespace

// ---- Subscribing -----------------------------------------------------------------

Task<bool> task_session_superseded(const AppState& app, const ManagedTask& task) {
  // An active task is taken as the holder of its session without asking the store.
  if (is_active(task.status)) co_return false;
  auto active = co_await app.tasks->store()->list_active_tasks();
  // A failed store read counts as not superseded, so the subscription goes on instead of being
  // refused.
  if (!active) co_return false;
  // `task` was read before this list, so it may appear in it as active by now; comparing ids keeps
  // a task from superseding itself.
  co_return std::any_of(active->begin(), active->end(), [&task](const ManagedTask& other) {
    return other.id != task.id && other.spec.session == task.spec.session;
  });
}

// The phone gets the same error code as for a task that is not found, so it cannot tell the two
// apart from the reply.
ControlEnvelope superseded_task_message() {
  return control::control_error_message(control::PeerErrorCode::TaskNotFound);
}

// The live subscription comes last, so a refused task never takes a place among the live clients.
// The refusal is returned as a value and nothing is sent from here.
Task<Result<PeerTerminalSubscription, SubscriptionRefusal>> subscribe_peer_terminal(
    const AppState& app, std::string task_id, std::optional<std::uint64_t> after_cursor) {
  const ControlPlane plane = control_plane_of(app);
  auto task = co_await find_task_for_peer(plane, std::move(task_id));
  if (!task) co_return fail(SubscriptionRefusal(task.error()));
  if (co_await task_session_superseded(app, *task)) {
    co_return fail(SubscriptionRefusal(TaskSessionSuperseded{}));
  }
  auto live = app.live->subscribe_live(task->spec.session, after_cursor);
  if (!live) co_return fail(SubscriptionRefusal(live.error()));
  // The feed is given the executor this coroutine runs on, so it works where its session does.
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto feed = std::make_unique<PeerLiveFeed>(executor, std::move(live).value());
  co_return PeerTerminalSubscription(task->id, task->spec.session, std::move(feed));
}

// The alternatives are tested in turn, and the final std::get relies on the live error being the
// only one left. Of the live errors only TooManyClients keeps its own code; the other kinds become
// LiveStateFailed.
ControlEnvelope subscription_refusal_message(const SubscriptionRefusal& refusal) {
  if (const auto* code = std::get_if<control::ControlErrorCode>(&refusal)) return control::control_error_message(*code);
  if (std::holds_alternative<TaskSessionSuperseded>(refusal)) return superseded_task_message();
  const auto& live_error = std::get<live::LiveSubscribeError>(refusal);
  if (live_error.kind == live::LiveSubscribeError::Kind::TooManyClients) {
    return control::control_error_message(control::PeerErrorCode::TooManyLiveClients);
  }
  return control::control_error_message(control::PeerErrorCode::LiveStateFailed);
}

Task<Result<void, PeerSessionError>> send_subscription_refusal(PeerTransport& transport, E2eeSession& session,
                                                               const SubscriptionRefusal& refusal) {
  ControlEnvelope reply = subscription_refusal_message(refusal);
  co_return co_await send_control_message(transport, session, std::move(reply));
}

// ---- Scrollback ------------------------------------------------------------------

Task<PeerOperationOutcome> capture_subscription_scrollback(AppState app, ScrollbackCapture request) {
  PeerOperationOutcome::Scrollback outcome;
  // Without a bridge the scrollback field keeps its initial state, which differs from the empty
  // text stored when a capture fails.
  if (app.bridge) {
    wsl_bridge::BridgeCommand capture = wsl_bridge::command::CaptureScrollback{request.session, SCROLLBACK_CAPTURE_LINES};
    auto reply = co_await wsl_bridge::send_bridge_request(app.bridge, std::move(capture));
    // Null both when the request failed and when the reply holds another payload type. Either way
    // the outcome is empty text marked truncated, so a failed capture is not reported as a
    // complete, empty history.
    const auto* scrollback = reply ? std::get_if<wsl_bridge::payload::Scrollback>(&*reply) : nullptr;
    outcome.scrollback = scrollback ? PeerOperationOutcome::Scrollback::Text{scrollback->text, scrollback->truncated}
                                    : PeerOperationOutcome::Scrollback::Text{std::string(), true};
  }
  // The request's fields are moved out only now, since the capture above still needed the session.
  outcome.message_id = std::move(request.message_id);
  outcome.task_id = std::move(request.task_id);
  outcome.session = std::move(request.session);
  outcome.parked = std::move(request.parked);
  co_return PeerOperationOutcome{std::move(outcome)};
}

// The coroutine takes AppState by value, so the operation holds its own copy and does not depend
// on the caller's reference after this returns.
PeerOperation start_scrollback_operation(const AppState& app, ScrollbackCapture request) {
  return capture_subscription_scrollback(app, std::move(request));
}

// ---- Messages ---------------------------------------------------------------------

namespace {

// `whole` when its compact JSON fits one message (the common case: it is
// written once, to be measured). Otherwise make_payload() cut into 1 to
// PEER_MAX_CHUNKS pieces of PEER_CHUNK_BYTES, each made into a message by
// make_chunk(index, count, base64url of the piece), or the error
// `too_large` when it needs none or more.
template <class MakePayload, class MakeChunk>
Result<std::vector<ControlEnvelope>, control::EnvelopeWriteError> whole_or_chunks(
    ControlEnvelope whole, MakePayload make_payload, control::PeerErrorCode too_large, MakeChunk make_chunk) {
  std::vector<ControlEnvelope> out;
  auto size = envelope_size(whole);
  if (!size) return fail(size.error());
  if (*size <= PEER_MESSAGE_BUDGET_BYTES) {
    out.push_back(std::move(whole));
    return out;
  }
  // Built only once the whole message has proved too large, so the usual case does not pay for a
  // second copy.
  const std::string payload = make_payload();
  const std::size_t count = chunk_count_for(payload.size());
  // The count is checked before the casts below, which rely on PEER_MAX_CHUNKS fitting in 16 bits.
  // An oversized payload is still a successful result, holding a single error message; only a
  // failed write returns an error.
  if (count == 0 || count > PEER_MAX_CHUNKS) {
    out.push_back(control::control_error_message(too_large));
    return out;
  }
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A piece may end inside a multi-byte character and so not be valid UTF-8 for a JSON string;
    // base64url makes it plain ASCII, at four characters for every three bytes.
    out.push_back(make_chunk(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                             base64url_encode(bytes_of(piece(payload, i)))));
  }
  return out;
}

}  // namespace

Result<std::vector<ControlEnvelope>, control::EnvelopeWriteError> terminal_event_messages(std::string_view task_id,
                                                                                          const live::LiveEvent& event) {
  ControlEnvelope whole = control::new_control_envelope(
      control::TerminalEvent{std::string(task_id), event.cursor, event.type, event.data});
  // Chunks join back into {"data":...,"eventType":...} (keys in byte order).
  auto payload = [&event] {
    // The event type goes into the payload because the chunk message has no field for it.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("data");
    w.value(event.data);
    w.key("eventType");
    w.string(event.type);
    w.end_object();
    return out;
  };
  return whole_or_chunks(std::move(whole), payload, control::PeerErrorCode::TerminalEventTooLarge,
                         [&](std::uint16_t index, std::uint16_t count, std::string piece_base64) {
                           // Each chunk of an event repeats the same cursor, and index and count
                           // give its place: three chunks carry 0, 1 and 2 with a count of 3.
                           return control::new_control_envelope(control::TerminalEventChunk{
                               std::string(task_id), event.cursor, index, count, std::move(piece_base64)});
                         });
}

Result<std::vector<ControlEnvelope>, control::EnvelopeWriteError> terminal_scrollback_messages(
    std::string_view task_id, std::string_view text, bool truncated) {
  ControlEnvelope whole = control::new_control_envelope(
      control::TerminalScrollback{std::string(task_id), std::string(text), truncated});
  // Chunks cut the text at byte positions, inside a character too; the
  // phone joins the decoded bytes before reading them as UTF-8.
  return whole_or_chunks(std::move(whole), [text] { return std::string(text); },
                         control::PeerErrorCode::TerminalScrollbackTooLarge,
                         [&](std::uint16_t index, std::uint16_t count, std::string piece_base64) {
                           // `truncated` is repeated in each chunk and describes the captured text
                           // as a whole, not a cut made by the chunking.
                           return control::new_control_envelope(control::TerminalScrollbackChunk{
                               std::string(task_id), index, count, std::move(piece_base64), truncated});
                         });
}

}  // namespace dz
