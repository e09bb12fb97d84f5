// The building blocks of the self-test's encrypted steps: sending a control
// message, reading with a message budget, the heartbeat window raced
// against an operation the desktop holds back, and the small predicates
// the steps judge messages by. Everything runs in the self-test's one
// asynchronous body; nothing here spawns or locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_envelope.h"
#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// Every heartbeat window's length, counted from the heartbeat's sending.
inline constexpr std::chrono::milliseconds LIVENESS_DEADLINE{800};

AnyError failure(std::string_view text);

/// "<lead><code>): <message>" for a control error read where a step names
/// a lead text.
AnyError error_failure(std::string_view lead, const control::Error& e);
/// The same for a control error or a task_request_error (whatever request
/// it answers); none for any other message.
std::optional<AnyError> request_error_failure(std::string_view lead, const control::ControlEnvelope& e);

Task<void> pause(std::chrono::milliseconds d);

/// Sends a message in a fresh envelope; that envelope's messageId.
Task<Result<std::string, AnyError>> send_message(ProbeSession& probe, control::ControlMessage message);

/// The compact JSON text of a terminal event of `task_id`, or none.
std::optional<std::string> event_text(const control::ControlEnvelope& e, const std::string& task_id);
/// A terminal event of `task_id` whose data contains `marker`.
bool has_marker(const control::ControlEnvelope& e, const std::string& task_id, std::string_view marker);
bool acknowledges(const control::ControlEnvelope& e, const std::string& message_id);
bool accepted(const control::ControlEnvelope& e, std::string_view operation);

/// What a step makes of one message: read on, done, or a failure.
enum class Step { More, Done };
using Judge = std::function<Result<Step, AnyError>(const control::ControlEnvelope&)>;

/// Follows a stop of `task_id`: done once the stop is accepted and the
/// latest task snapshot shows the task stopped (each snapshot decides
/// anew); an `error` fails with `error_lead` (a literal).
Judge stop_judge(std::string task_id, std::string_view error_lead);

/// Reads at most `budget` messages until `judge` says done; `spent` is the
/// failure when the budget runs out.
Task<Result<void, AnyError>> read_budget(ProbeSession& probe, int budget, std::string_view spent, const Judge& judge);

/// Reads until `judge` says done; only a receive's own silence limit ends
/// the wait otherwise.
Task<Result<void, AnyError>> read_until(ProbeSession& probe, const Judge& judge);

/// Reads until `judge` says done, for at most `limit` from the call; a
/// wait still open then is abandoned and fails with `timeout_text`.
Task<Result<void, AnyError>> read_within(ProbeSession& probe, std::chrono::milliseconds limit,
                                         std::string_view timeout_text, const Judge& judge);

/// How long the phone lets a slow operation's wait go without asking the
/// desktop for a heartbeat (see read_while_alive).
inline constexpr std::chrono::milliseconds KEEPALIVE_PAUSE{1000};

/// Reads until `judge` says done, for at most `limit` from the call, for
/// the answer of work that the desktop does in silence and that may take
/// longer than the receive's silence limit (an attachment commit answers
/// only once the whole file is in WSL). The silence limit is kept for what
/// it is meant to show, a desktop that has stopped answering: a heartbeat
/// is sent at once and again KEEPALIVE_PAUSE after each acknowledgement,
/// and each must be answered within the receive's 3 s. The acknowledgements
/// are not shown to `judge`, and the wait ends only once the last one is
/// read (what comes between the answer and it is dropped), so the next
/// step meets none. A wait still open at `limit` fails with `timeout_text`.
Task<Result<void, AnyError>> read_while_alive(ProbeSession& probe, std::chrono::milliseconds limit,
                                              std::string_view timeout_text, const Judge& judge);

/// A heartbeat window: the slow request has been sent; the heartbeat must
/// be acknowledged within LIVENESS_DEADLINE of being sent. `early` names
/// the message that shows the slow work finished first.
struct Window {
  std::function<bool(const control::ControlEnvelope&)> early;
  std::string_view early_text;
  std::string_view error_lead;
  std::string_view blocked_text;
  /// Whether a task_request_error (of any request) fails the window with
  /// `error_lead` too, as a control error does.
  bool task_errors = false;
};
Task<Result<void, AnyError>> heartbeat_window(ProbeSession& probe, const Window& w);

}  // namespace dz::probe
