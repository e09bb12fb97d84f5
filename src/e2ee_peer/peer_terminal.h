// Terminal streaming to a phone: subscribing to a task's live terminal,
// capturing its scrollback through the task bridge, turning live events and
// scrollback into messages that fit the encrypted channel (cut into chunks
// when they do not), and answering a refused subscription.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "live/live_event.h"
#include "live/live_hub.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "services/app_state.h"

namespace dz {

/// The largest compact envelope sent whole: the channel's plaintext limit.
inline constexpr std::size_t PEER_MESSAGE_BUDGET_BYTES = 61'440;
/// Payload bytes per chunk before base64url (which grows them by 4/3 and
/// leaves room for the chunk's own fields under the budget).
inline constexpr std::size_t PEER_CHUNK_BYTES = 32'768;
/// At most 2 MiB of payload per event or scrollback.
inline constexpr std::size_t PEER_MAX_CHUNKS = 64;
inline constexpr std::uint16_t SCROLLBACK_CAPTURE_LINES = 5'000;

/// A finished task whose tmux session a newer unfinished task now holds.
struct TaskSessionSuperseded {};

/// Why a subscription was refused.
using SubscriptionRefusal = std::variant<control::ControlErrorCode, live::LiveSubscribeError, TaskSessionSuperseded>;

/// For an authorised device: looks the task up (a stopped task can be
/// watched) and joins its session's live stream after `after_cursor`. The live events are read
/// ahead on the calling coroutine's executor (the session's strand).
/// A finished task whose session a newer unfinished task now holds is
/// refused as not found: its stream would show the other task's terminal.
Task<Result<PeerTerminalSubscription, SubscriptionRefusal>> subscribe_peer_terminal(
    const AppState& app, std::string task_id, std::optional<std::uint64_t> after_cursor);

/// The code and message of a refusal as an `error` envelope.
control::ControlEnvelope subscription_refusal_message(const SubscriptionRefusal& refusal);
Task<Result<void, PeerSessionError>> send_subscription_refusal(PeerTransport& transport, E2eeSession& session,
                                                               const SubscriptionRefusal& refusal);

/// A finished task whose tmux session an unfinished task now holds: the
/// name leads to that other task. A store failure counts as not
/// superseded (the caller has just read the task).
Task<bool> task_session_superseded(const AppState& app, const ManagedTask& task);

/// The `error` of that refusal (PeerErrorCode::TaskNotFound).
control::ControlEnvelope superseded_task_message();

struct ScrollbackCapture {
  std::string message_id;
  std::string task_id;
  std::string session;
  TerminalSlot parked;
};

/// The scrollback of `request.session`: absent without a bridge; an empty,
/// truncated text when the bridge fails or answers with another kind.
Task<PeerOperationOutcome> capture_subscription_scrollback(AppState app, ScrollbackCapture request);
PeerOperation start_scrollback_operation(const AppState& app, ScrollbackCapture request);

/// One terminal_event, or its chunks, or the "terminal_event_too_large"
/// error when even 64 chunks cannot hold it.
Result<std::vector<control::ControlEnvelope>, control::EnvelopeWriteError> terminal_event_messages(
    std::string_view task_id, const live::LiveEvent& event);
/// One terminal_scrollback, or its chunks, or "terminal_scrollback_too_large".
Result<std::vector<control::ControlEnvelope>, control::EnvelopeWriteError> terminal_scrollback_messages(
    std::string_view task_id, std::string_view text, bool truncated);

}  // namespace dz
