/*
 * Builds the self-test's waits around one loop: receive a message, hand it to a judge, and stop
 * when the judge says done, when it fails, or when the loop's own bound is reached. The loops
 * differ in that bound: a count of messages, the receive's silence limit alone, or a deadline,
 * with or without heartbeats sent meanwhile. A message is consumed once read, so what one step
 * passes over is gone for the next. Judges and texts are only borrowed by the loops and must live
 * until the awaited task has ended.
 */
#include "e2ee_probe/probe_steps.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <variant>

#include "control/json.h"
#include "e2ee_probe/probe_checks.h"
#include "platform/use_tuple.h"

namespace dz::probe {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

AnyError failure(std::string_view text) { return AnyError::message(std::string(text)); }

// "<lead>code): message" for a control error read where a step names a lead.
AnyError error_failure(std::string_view lead, const control::Error& e) {
  // The lead has to end with the opening parenthesis that is closed here: "stop failed (" with
  // code "busy" and message "try later" gives "stop failed (busy): try later".
  return AnyError::message(std::string(lead) + e.code + "): " + e.message);
}

// No request identifier is compared, so a late error from an earlier request also ends the step
// that reads it. Messages of other types give none.
std::optional<AnyError> request_error_failure(std::string_view lead, const Envelope& e) {
  if (const auto* error = std::get_if<control::Error>(&e.body)) return error_failure(lead, *error);
  if (const auto* error = std::get_if<control::TaskRequestError>(&e.body)) {
    return AnyError::message(std::string(lead) + error->code + "): " + error->message);
  }
  return std::nullopt;
}

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

// Sends a message; its envelope's messageId.
Task<Result<std::string, AnyError>> send_message(ProbeSession& probe, control::ControlMessage message) {
  Envelope envelope = control::new_control_envelope(std::move(message));
  // Copied out before the envelope is moved into the send; callers need it to recognise the
  // acknowledgement.
  std::string id = envelope.message_id;
  auto sent = co_await send_probe_envelope(std::move(envelope), probe);
  if (!sent) co_return std::move(sent).failure();
  co_return id;
}

// The JSON text of a probe task's terminal event, or none.
std::optional<std::string> event_text(const Envelope& e, const std::string& task_id) {
  const auto* event = std::get_if<control::TerminalEvent>(&e.body);
  if (event == nullptr || event->task_id != task_id) return std::nullopt;
  std::string out;
  json::Writer(out).value(event->data);
  return out;
}

// Searches one event's JSON text at a time: a marker split over two events is not found, and one
// holding quotes or line breaks would have to be given in its escaped form.
bool has_marker(const Envelope& e, const std::string& task_id, std::string_view marker) {
  auto text = event_text(e, task_id);
  return text && text->find(marker) != std::string::npos;
}

bool acknowledges(const Envelope& e, const std::string& id) {
  const auto* ack = std::get_if<control::Acknowledge>(&e.body);
  return ack != nullptr && ack->message_id == id;
}

// Only the operation's name is compared, so an acceptance of any request for that operation
// counts.
bool accepted(const Envelope& e, std::string_view operation) {
  const auto* a = std::get_if<control::CommandAccepted>(&e.body);
  return a != nullptr && a->operation == operation;
}

// Done needs both the acceptance and a snapshot showing the task stopped, in either order: a
// stopped snapshot first gives (false, true) and More, the acceptance then gives (true, true) and
// Done. Copies of the judge share the marks, so each stop needs a new one. The lead is kept as a
// view and must outlive the judge.
Judge stop_judge(std::string task_id, std::string_view error_lead) {
  // A Judge is copied into std::function: the marks live beside it.
  auto marks = std::make_shared<std::pair<bool, bool>>(false, false);  // accepted, stopped
  return [task_id = std::move(task_id), error_lead, marks](const Envelope& e) -> Result<Step, AnyError> {
    if (accepted(e, "stop")) marks->first = true;
    if (const auto* snap = std::get_if<control::TaskSnapshot>(&e.body)) {
      // Set anew by each snapshot, unlike the acceptance, which stays: a later snapshot without
      // the stopped task takes the mark back.
      marks->second = std::any_of(snap->tasks.begin(), snap->tasks.end(), [&](const ManagedTask& t) {
        return t.id == task_id && t.status == TaskStatus::Stopped;
      });
    }
    if (const auto* err = std::get_if<control::Error>(&e.body)) return fail(error_failure(error_lead, *err));
    return marks->first && marks->second ? Step::Done : Step::More;
  };
}

// Reads at most `budget` messages until `judge` says done.
Task<Void> read_budget(ProbeSession& probe, int budget, std::string_view spent, const Judge& judge) {
  // Messages the judge passes over use up the budget too. With a budget of 3, a Done on the third
  // message still passes; a budget of 0 fails without reading.
  for (int i = 0; i < budget; ++i) {
    auto message = co_await receive_probe_message(probe);
    if (!message) co_return std::move(message).failure();
    auto verdict = judge(*message);
    if (!verdict) co_return std::move(verdict).failure();
    if (*verdict == Step::Done) co_return Void{};
  }
  co_return fail(failure(spent));
}

// Has no limit of its own: while messages or pings keep arriving within the receive's silence
// limit, it goes on until the judge decides.
Task<Void> read_until(ProbeSession& probe, const Judge& judge) {
  for (;;) {
    auto message = co_await receive_probe_message(probe);
    if (!message) co_return std::move(message).failure();
    auto verdict = judge(*message);
    if (!verdict) co_return std::move(verdict).failure();
    if (*verdict == Step::Done) co_return Void{};
  }
}

Task<Void> read_within(ProbeSession& probe, std::chrono::milliseconds limit, std::string_view timeout_text,
                       const Judge& judge) {
  // Fixed once, so messages do not extend the wait. Silence can still end it sooner, with the
  // receive's own text instead of `timeout_text`.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
    // expired.
    if (left <= 0ms) co_return fail(failure(timeout_text));
    std::string timed_out(timeout_text);
    auto message = co_await receive_probe_message_within(probe, left, std::move(timed_out));
    if (!message) co_return std::move(message).failure();
    auto verdict = judge(*message);
    if (!verdict) co_return std::move(verdict).failure();
    if (*verdict == Step::Done) co_return Void{};
  }
}

// Suits answers that may take longer than the silence limit: each round's heartbeat gives the
// desktop something to acknowledge, while one deadline covers all rounds.
Task<Void> read_while_alive(ProbeSession& probe, std::chrono::milliseconds limit, std::string_view timeout_text,
                            const Judge& judge) {
  const auto deadline = Clock::now() + limit;
  const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  bool done = false;
  while (!done) {
    control::ControlMessage beat = control::Heartbeat{};
    auto heartbeat = co_await send_message(probe, std::move(beat));
    if (!heartbeat) co_return std::move(heartbeat).failure();
    // Read up to the heartbeat's acknowledgement, which always comes: an
    // answer met on the way ends the wait only then, so that the next
    // step never meets an acknowledgement it did not ask for.
    for (bool acknowledged = false; !acknowledged;) {
      // Applies after the judge is done as well: an answer whose round's acknowledgement misses
      // the deadline still fails.
      if (left() <= 0ms) co_return fail(failure(timeout_text));
      auto message = co_await receive_probe_message_within(probe, left(), std::string(timeout_text));
      if (!message) co_return std::move(message).failure();
      if (acknowledges(*message, *heartbeat)) {
        acknowledged = true;
      } else if (!done) {
        auto verdict = judge(*message);
        if (!verdict) co_return std::move(verdict).failure();
        done = *verdict == Step::Done;
      }
    }
    if (done) break;
    // The desktop answers: the next heartbeat after a pause, during which
    // the awaited answer may come (it is read right after).
    if (left() <= 0ms) co_return fail(failure(timeout_text));
    // Shortened to the time left, so that the pause does not run past the deadline.
    co_await pause(std::min(KEEPALIVE_PAUSE, left()));
  }
  co_return Void{};
}

Task<Void> heartbeat_window(ProbeSession& probe, const Window& w) {
  // Named first: g++ 12 destroys a temporary made inside a co_await twice.
  control::ControlMessage beat = control::Heartbeat{};
  auto heartbeat = co_await send_message(probe, std::move(beat));
  if (!heartbeat) co_return std::move(heartbeat).failure();
  // The acknowledgement closes the window, and messages after it stay unread. `early` is asked
  // before the error checks, so an error it matches fails with `early_text`.
  const Judge judge = [&](const Envelope& message) -> Result<Step, AnyError> {
    if (acknowledges(message, *heartbeat)) return Step::Done;
    if (w.early(message)) return fail(failure(w.early_text));
    if (const auto* e = std::get_if<control::Error>(&message.body)) return fail(error_failure(w.error_lead, *e));
    if (w.task_errors) {
      // Control errors have already returned above, so this adds only task_request_error; without
      // `task_errors` such a message is passed over.
      if (auto f = request_error_failure(w.error_lead, message)) return fail(std::move(*f));
    }
    return Step::More;
  };
  co_return co_await read_within(probe, LIVENESS_DEADLINE, w.blocked_text, judge);
}

}  // namespace dz::probe
