// Reading the reply to one request of the self-test's phone: replies are
// matched by their request and task identifiers, errors end the wait with
// the step's lead text, and everything else read on the way is dropped.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "control/control_envelope.h"
#include "e2ee_probe/probe_session.h"
#include "e2ee_probe/probe_steps.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// The message as a reply of type R to `request_id` about `task_id`, both
/// byte for byte; none otherwise.
template <class R>
const R* matching(const control::ControlEnvelope& e, std::string_view request_id, std::string_view task_id) {
  const R* reply = std::get_if<R>(&e.body);
  return reply != nullptr && reply->request_id == request_id && reply->task_id == task_id ? reply : nullptr;
}

/// Reads until the reply of type R to `request_id` about `task_id`
/// arrives. A control error or a task_request_error of any request fails
/// with `lead`; replies to other requests and every other message are
/// dropped. Only the 3 s silence of a receive bounds the wait. The texts
/// are borrowed: callers pass literals or named strings that outlive the
/// wait.
template <class R>
Task<Result<R, AnyError>> await_reply(ProbeSession& probe, std::string_view request_id, std::string_view task_id,
                                      std::string_view lead) {
  for (;;) {
    auto message = co_await receive_probe_message(probe);
    if (!message) co_return std::move(message).failure();
    if (const R* reply = matching<R>(*message, request_id, task_id)) co_return *reply;
    if (auto f = request_error_failure(lead, *message)) co_return fail(std::move(*f));
  }
}

}  // namespace dz::probe
