#include "e2ee_probe/probe_steps.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "control/json.h"
#include "e2ee_probe/probe_checks.h"

namespace dz::probe {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

AnyError failure(std::string_view text) { return AnyError::message(std::string(text)); }

// "<lead>code): message" for a control error read where a step names a lead.
AnyError error_failure(std::string_view lead, const control::Error& e) {
  return AnyError::message(std::string(lead) + e.code + "): " + e.message);
}

std::optional<AnyError> request_error_failure(std::string_view lead, const Envelope& e) {
  if (const auto* error = std::get_if<control::Error>(&e.body)) return error_failure(lead, *error);
  if (const auto* error = std::get_if<control::TaskRequestError>(&e.body)) {
    return AnyError::message(std::string(lead) + error->code + "): " + error->message);
  }
  return std::nullopt;
}

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends a message; its envelope's messageId.
Task<Result<std::string, AnyError>> send_message(ProbeSession& probe, control::ControlMessage message) {
  Envelope envelope = control::new_control_envelope(std::move(message));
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

bool has_marker(const Envelope& e, const std::string& task_id, std::string_view marker) {
  auto text = event_text(e, task_id);
  return text && text->find(marker) != std::string::npos;
}

bool acknowledges(const Envelope& e, const std::string& id) {
  const auto* ack = std::get_if<control::Acknowledge>(&e.body);
  return ack != nullptr && ack->message_id == id;
}

bool accepted(const Envelope& e, std::string_view operation) {
  const auto* a = std::get_if<control::CommandAccepted>(&e.body);
  return a != nullptr && a->operation == operation;
}

// Reads at most `budget` messages until `judge` says done.
Task<Void> read_budget(ProbeSession& probe, int budget, std::string_view spent, const Judge& judge) {
  for (int i = 0; i < budget; ++i) {
    auto message = co_await receive_probe_message(probe);
    if (!message) co_return std::move(message).failure();
    auto verdict = judge(*message);
    if (!verdict) co_return std::move(verdict).failure();
    if (*verdict == Step::Done) co_return Void{};
  }
  co_return fail(failure(spent));
}

Task<Void> heartbeat_window(ProbeSession& probe, const Window& w) {
  // Named first: g++ 12 destroys a temporary made inside a co_await twice.
  control::ControlMessage beat = control::Heartbeat{};
  auto heartbeat = co_await send_message(probe, std::move(beat));
  if (!heartbeat) co_return std::move(heartbeat).failure();
  const auto deadline = Clock::now() + LIVENESS_DEADLINE;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) co_return fail(failure(w.blocked_text));
    auto message = co_await receive_within(probe, left, std::string(w.blocked_text));
    if (!message) co_return std::move(message).failure();
    if (acknowledges(*message, *heartbeat)) co_return Void{};
    if (w.early(*message)) co_return fail(failure(w.early_text));
    if (const auto* e = std::get_if<control::Error>(&message->body)) co_return fail(error_failure(w.error_lead, *e));
    if (w.task_errors) {
      if (auto f = request_error_failure(w.error_lead, *message)) co_return fail(std::move(*f));
    }
  }
}

}  // namespace dz::probe
