/*
 * Drives one Codex task through a single ordered conversation on the probe session, from launch to
 * unsubscribe, and returns its id. A typical step sends a control message, then reads incoming
 * messages through a judge, a lambda that sets flags in the enclosing coroutine until it says done
 * or fails. The launch step finds the task's id and session name, which the later steps need. When
 * a liveness switch is on, a heartbeat window runs between a request and the reading of its
 * answer, so the window must not meet that answer. Messages are consumed as they are read, which
 * is why the steps cannot be reordered freely; the first failure ends the run.
 */
#include "e2ee_probe/probe_terminal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "control/json.h"
#include "control/unicode_text.h"
#include "e2ee_probe/probe_attachment.h"
#include "e2ee_probe/probe_capabilities.h"
#include "e2ee_probe/probe_checks.h"
#include "e2ee_probe/probe_http.h"
#include "e2ee_probe/probe_steps.h"
#include "secure_channel/base64url.h"

namespace dz::probe {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

// Head start given to the scrollback refresh before the competing input is posted over HTTP. The
// two travel by different routes, so without the pause the input could reach the desktop first and
// its echo would say nothing about ordering.
constexpr auto SCROLLBACK_PAUSE = 80ms;
constexpr std::string_view kDisplayName = "端到端加密验证任务";

// The 36-byte fixture line 20,000 times: 720,000 bytes, so that the
// upload takes several chunks and acknowledgements and the commit stages
// more than one piece through the bridge.
std::vector<std::uint8_t> attachment_fixture() {
  // A string_view made from the literal leaves out the terminating zero, so size() is 36 with the
  // newline counted. The commit step compares the size the desktop reports with the size of this
  // vector, so changing the line or the repeat count changes both sides together.
  constexpr std::string_view kLine = "Tavrin encrypted attachment fixture\n";
  std::vector<std::uint8_t> out;
  out.reserve(kLine.size() * 20'000);
  for (int i = 0; i < 20'000; ++i) out.insert(out.end(), kLine.begin(), kLine.end());
  return out;
}

// Terminal input travels as base64url text, unlike prompts, whose text goes into the message as it
// is. The cast only views the characters as bytes; "hey", for example, becomes "aGV5".
std::string typed(std::string_view text) {
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Called while a scrollback request is pending; the first decisive message settles the result. It
// does not use heartbeat_window because live output and early scrollback need different failure
// texts. Whatever it passes over is consumed, so the acknowledgement and scrollback that the
// caller waits for next must come after the heartbeat's answer. `phase` is a view held across
// suspensions, so callers pass literals.
Task<Void> expect_scrollback_heartbeat(ProbeSession& probe, std::string_view phase) {
  auto heartbeat = co_await send_message(probe, control::ControlMessage(control::Heartbeat{}));
  if (!heartbeat) co_return std::move(heartbeat).failure();
  // Built as a named local because read_within takes a view of it; the string has to live in this
  // coroutine's frame until the read has finished.
  const std::string blocked = "heartbeat was blocked by delayed scrollback " + std::string(phase);
  const Judge judge = [&](const control::ControlEnvelope& message) -> Result<Step, AnyError> {
    const auto& body = message.body;
    if (acknowledges(message, *heartbeat)) return Step::Done;
    // A chunk counts as much as a whole event: even the first piece of live output shows that it
    // got ahead of the scrollback still being held back.
    if (std::holds_alternative<control::TerminalEvent>(body) || std::holds_alternative<control::TerminalEventChunk>(body)) {
      return fail(failure("live terminal output overtook delayed scrollback during " + std::string(phase)));
    }
    if (std::holds_alternative<control::TerminalScrollback>(body) ||
        std::holds_alternative<control::TerminalScrollbackChunk>(body)) {
      return fail(failure("delayed scrollback " + std::string(phase) + " completed before the liveness heartbeat"));
    }
    // With phase "explicit refresh", code "busy" and message "try later" the text reads
    // "scrollback liveness heartbeat failed during explicit refresh (busy): try later". An error
    // fails the window whatever request it answers, since the message id is not compared here.
    if (const auto* e = std::get_if<control::Error>(&body)) {
      return fail(failure("scrollback liveness heartbeat failed during " + std::string(phase) + " (" + e->code +
                          "): " + e->message));
    }
    return Step::More;
  };
  // The limit starts at this call, just after the heartbeat was sent, and covers the whole wait;
  // unrelated messages do not extend it.
  co_return co_await read_within(probe, LIVENESS_DEADLINE, blocked, judge);
}

// Sends a line of terminal input and the enter key; both messageIds.
Task<Result<std::pair<std::string, std::string>, AnyError>> type_line(ProbeSession& probe, const std::string& task,
                                                                     std::string_view text) {
  // The text has to go before the key, or enter would submit a line that is still empty. Neither
  // acknowledgement is read here: the caller gets the text's id as `first` and the key's as
  // `second`, and must look for both in its own judge. If the second send fails, the text has
  // already gone out.
  control::ControlMessage input = control::TerminalInput{task, typed(text)};
  auto input_id = co_await send_message(probe, std::move(input));
  if (!input_id) co_return std::move(input_id).failure();
  control::ControlMessage key = control::TerminalKeyInput{task, "enter"};
  auto key_id = co_await send_message(probe, std::move(key));
  if (!key_id) co_return std::move(key_id).failure();
  co_return std::pair{std::move(*input_id), std::move(*key_id)};
}

// Builds the body for the HTTP input route, for example
// {"session":"s1","submit":true,"text":"hi"}. It addresses the terminal by session name, not task
// id, and asks for submission in the same request, so no separate enter key follows.
std::string input_body(std::string_view session, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("session");
  w.string(session);
  w.key("submit");
  w.boolean(true);
  w.key("text");
  w.string(text);
  w.end_object();
  return out;
}

}  // namespace

Task<Result<std::string, AnyError>> probe_encrypted_terminal(ProbeSession& probe, const SelfTestOptions& options) {
  // 1. The project must be an absolute Linux path the bridge can take.
  std::string project = options.terminal_project ? options.terminal_project->string() : std::string();
  // An unset project has become an empty string and is refused here too. The emptiness test must
  // stay first, because front() on an empty string is undefined. "/home/u/app" passes,
  // "home/u/app" does not.
  if (project.empty() || !is_valid_utf8(project) || project.front() != '/') {
    co_return fail(failure("terminal test project must be an absolute UTF-8 Linux path"));
  }

  // 2-4. Launch, and wait for the task to run.
  control::LaunchTask launch_request;
  launch_request.provider = AgentProvider::Codex;
  // The same string is compared with working_directory in the task snapshots below, so the
  // launched task is recognised only if the desktop reports the path exactly as it was sent.
  launch_request.cwd = project;
  launch_request.display_name = std::string(kDisplayName);
  control::ControlMessage launch = std::move(launch_request);
  // The message id is not kept: the launch is recognised by an acceptance of "start", and the
  // task's own id becomes known only from a snapshot.
  if (auto r = co_await send_message(probe, std::move(launch)); !r) co_return std::move(r).failure();
  if (options.launch_liveness) {
    // An acceptance read inside the window fails it, so after a successful window the acceptance
    // is still to come and the `running` judge below can record it.
    const Window w{[](const Envelope& e) { return accepted(e, "start"); },
                   "delayed task launch completed before the liveness heartbeat", "task launch liveness heartbeat failed (",
                   "heartbeat was blocked by delayed task launch"};
    if (auto r = co_await heartbeat_window(probe, w); !r) co_return std::move(r).failure();
  }
  bool start_accepted = false;
  std::string task_id, session;
  // Acceptance is only noted here; a matching running task is what ends the reading. Snapshots in
  // which the task is missing or not yet running are passed over, each costing one message of the
  // budget.
  const Judge running = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (accepted(e, "start")) start_accepted = true;
    if (const auto* err = std::get_if<control::Error>(&e.body)) return fail(error_failure("encrypted task start failed (", *err));
    if (const auto* snap = std::get_if<control::TaskSnapshot>(&e.body)) {
      for (const auto& t : snap->tasks) {
        // A task with a resume command is skipped, since this launch asked for none. The first
        // task that meets all four conditions supplies both the id and the session name.
        if (t.spec.provider == AgentProvider::Codex && t.spec.working_directory == project && !t.spec.resume_command &&
            t.status == TaskStatus::Running) {
          task_id = t.id;
          session = t.spec.session;
          return Step::Done;
        }
      }
    }
    return Step::More;
  };
  if (auto r = co_await read_budget(probe, 20, "encrypted task did not reach running state", running); !r) {
    co_return std::move(r).failure();
  }
  // Reading may have ended on a running snapshot with no acceptance before it, so the flag is
  // checked separately: acceptance then snapshot passes, snapshot first fails. An empty id or
  // session is refused because later steps address the task by them.
  if (!start_accepted || task_id.empty() || session.empty()) {
    co_return fail(failure("encrypted task did not reach running state"));
  }

  // 5-7. Subscribe: the retained scrollback and the live snapshot.
  control::SubscribeTerminal subscribe_request;
  subscribe_request.task_id = task_id;
  control::ControlMessage subscribe = std::move(subscribe_request);
  auto subscribe_id = co_await send_message(probe, std::move(subscribe));
  if (!subscribe_id) co_return std::move(subscribe_id).failure();
  if (options.scrollback_liveness) {
    if (auto r = co_await expect_scrollback_heartbeat(probe, "initial subscription"); !r) co_return std::move(r).failure();
  }
  {
    // The three answers may come in any order, so each sets its own flag and none is compared with
    // another. With the switch on, the window above has already shown that no scrollback or live
    // output came before the heartbeat's answer.
    bool acked = false, scrollback = false, snapshot = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (acknowledges(e, *subscribe_id)) acked = true;
      if (const auto* s = std::get_if<control::TerminalScrollback>(&e.body); s && s->task_id == task_id) scrollback = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_CODEX_READY")) snapshot = true;
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted terminal subscribe failed (", *err));
      }
      return acked && scrollback && snapshot ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 20, "encrypted terminal did not return its retained scrollback and live snapshot",
                                      judge);
        !r) {
      co_return std::move(r).failure();
    }
  }

  // 8-10. An explicit refresh, which live output must not overtake.
  control::ControlMessage refresh = control::GetTerminalScrollback{task_id};
  auto refresh_id = co_await send_message(probe, std::move(refresh));
  if (!refresh_id) co_return std::move(refresh_id).failure();
  if (options.scrollback_liveness) {
    // The order matters: the refresh is already pending when the input is posted, so the input's
    // echo is live output that the desktop has to hold until the scrollback is delivered. The
    // heartbeat is sent last, with both outstanding, and an echo arriving during its window fails
    // it.
    co_await pause(SCROLLBACK_PAUSE);
    const std::string body = input_body(session, "tavrin-scrollback-buffer");
    if (auto r = co_await probe_http_post(options.address, "/api/input", body); !r) co_return std::move(r).failure();
    if (auto r = co_await expect_scrollback_heartbeat(probe, "explicit refresh"); !r) co_return std::move(r).failure();
  }
  {
    // With the switch off no input was posted, so no echo can come; `echo` starts true, or the
    // judge would use up its budget waiting for it.
    bool acked = false, scrollback = false, echo = !options.scrollback_liveness;
    const bool strict = options.scrollback_liveness;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (acknowledges(e, *refresh_id)) {
        // The order required with the switch on is scrollback, acknowledgement, echo. An
        // acknowledgement arriving while `scrollback` is still false fails at once; with the
        // switch off the two may come either way round.
        if (strict && !scrollback) return fail(failure("scrollback refresh acknowledgement preceded retained output"));
        acked = true;
      }
      if (const auto* s = std::get_if<control::TerminalScrollback>(&e.body); s && s->task_id == task_id) scrollback = true;
      // One chunk is enough to set the flag: this judge checks when the retained output arrives,
      // not that all its pieces have come.
      if (const auto* s = std::get_if<control::TerminalScrollbackChunk>(&e.body); s && s->task_id == task_id) {
        scrollback = true;
      }
      if (has_marker(e, task_id, "TAVRIN_FAKE_CODEX_ECHO:tavrin-scrollback-buffer")) {
        if (!(scrollback && acked)) return fail(failure("live terminal output overtook the retained scrollback refresh"));
        echo = true;
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted terminal scrollback failed (", *err));
      }
      return acked && scrollback && echo ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 40,
                                      "encrypted terminal scrollback refresh or ordered live replay did not complete", judge);
        !r) {
      co_return std::move(r).failure();
    }
  }

  // 11. Delayed terminal input: the heartbeat first, then FIFO order.
  if (options.terminal_input_liveness) {
    auto ids = co_await type_line(probe, task_id, "tavrin-input-liveness");
    if (!ids) co_return std::move(ids).failure();
    // Either acknowledgement counts as early, because both the text and the key queue behind the
    // delayed input. The lambda refers to `ids`, which stays alive in this block until the window
    // has been awaited.
    const Window w{[&](const Envelope& e) { return acknowledges(e, ids->first) || acknowledges(e, ids->second); },
                   "delayed terminal input was acknowledged before heartbeat", "terminal input liveness heartbeat failed (",
                   "heartbeat was blocked by delayed terminal input"};
    if (auto r = co_await heartbeat_window(probe, w); !r) co_return std::move(r).failure();
    bool input = false, key = false, echo = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (acknowledges(e, ids->first)) input = true;
      if (acknowledges(e, ids->second)) key = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_CODEX_ECHO:tavrin-input-liveness")) {
        // The echo is held against both acknowledgements: text, key, echo passes, while text,
        // echo, key fails at the echo because `key` is still false. The flags are updated before
        // this test, so it reflects the messages read so far.
        if (!(input && key)) return fail(failure("terminal output overtook delayed input acknowledgement ordering"));
        echo = true;
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("delayed terminal input completion failed (", *err));
      }
      return input && key && echo ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 30, "delayed terminal input did not preserve FIFO acknowledgement and output",
                                      judge);
        !r) {
      co_return std::move(r).failure();
    }
  }

  // 12. Delayed prompt: the heartbeat first, then acceptance before echo.
  if (options.prompt_liveness) {
    // A prompt is one message with its text unencoded and no attachments here. It needs no enter
    // key, and it is followed by its acceptance, not by message id.
    control::ControlMessage prompt = control::SubmitPrompt{task_id, "tavrin-prompt-liveness", {}};
    if (auto r = co_await send_message(probe, std::move(prompt)); !r) co_return std::move(r).failure();
    const Window w{[](const Envelope& e) { return accepted(e, "prompt"); }, "delayed prompt was accepted before heartbeat",
                   "prompt liveness heartbeat failed (", "heartbeat was blocked by delayed prompt submission"};
    if (auto r = co_await heartbeat_window(probe, w); !r) co_return std::move(r).failure();
    // Acceptance, then echo, is the sole passing order; an echo read while `was_accepted` is false
    // ends the step with a failure instead of waiting on.
    bool was_accepted = false, echo = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (accepted(e, "prompt")) was_accepted = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_CODEX_ECHO:tavrin-prompt-liveness")) {
        if (!was_accepted) return fail(failure("terminal output overtook prompt acceptance"));
        echo = true;
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) return fail(error_failure("delayed prompt failed (", *err));
      return was_accepted && echo ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 30, "delayed prompt did not preserve acceptance and output ordering", judge);
        !r) {
      co_return std::move(r).failure();
    }
  }

  // 13. Ordinary terminal input and its live echo.
  {
    auto ids = co_await type_line(probe, task_id, "tavrin-e2ee-terminal");
    if (!ids) co_return std::move(ids).failure();
    // No order is required here, in contrast to the delayed-input step: the echo may come before
    // either acknowledgement, as long as all three arrive within 30 messages.
    bool input = false, key = false, echo = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (acknowledges(e, ids->first)) input = true;
      if (acknowledges(e, ids->second)) key = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_CODEX_ECHO:tavrin-e2ee-terminal")) echo = true;
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted terminal input failed (", *err));
      }
      return input && key && echo ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 30, "encrypted terminal input or live patch did not complete", judge); !r) {
      co_return std::move(r).failure();
    }
  }

  // 14. Delayed Codex history: live output must keep flowing meanwhile.
  if (options.history_liveness) {
    // The line is typed before the history is requested, so its output falls due while the history
    // answer is being held back. The judge then needs both acknowledgements and the live marker
    // before any history snapshot.
    auto ids = co_await type_line(probe, task_id, "tavrin-history-liveness");
    if (!ids) co_return std::move(ids).failure();
    control::ControlMessage history = control::ListAgentHistory{AgentProvider::Codex, 10};
    if (auto r = co_await send_message(probe, std::move(history)); !r) co_return std::move(r).failure();
    bool input = false, key = false, live = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (acknowledges(e, ids->first)) input = true;
      if (acknowledges(e, ids->second)) key = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_HISTORY_LIVE")) live = true;
      if (std::holds_alternative<control::AgentHistorySnapshot>(e.body)) {
        return fail(failure("delayed Codex history completed before the live terminal event"));
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("terminal/history liveness failed (", *err));
      }
      return input && key && live ? Step::Done : Step::More;
    };
    // Bounded by time, not by a message count: the point is that live output arrives promptly, and
    // all three conditions share the one 800 ms limit from this call.
    if (auto r = co_await read_within(probe, LIVENESS_DEADLINE,
                                      "terminal live events were blocked by delayed Codex history", judge);
        !r) {
      co_return std::move(r).failure();
    }
    // The delayed answer still comes; it is read here, not by a later step.
    const Judge drain = [](const Envelope& e) -> Result<Step, AnyError> {
      // A snapshot for another provider does not end the drain. There is no message budget either,
      // since live terminal events may come in any number before the delayed history.
      const auto* snapshot = std::get_if<control::AgentHistorySnapshot>(&e.body);
      if (snapshot != nullptr && snapshot->provider == AgentProvider::Codex) return Step::Done;
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("terminal/history liveness cleanup failed (", *err));
      }
      return Step::More;
    };
    if (auto r = co_await read_until(probe, drain); !r) co_return std::move(r).failure();
  }

  // 15. An encrypted attachment: uploaded, committed, delivered with a
  // prompt, and refused when used again.
  {
    // Kept in a local for the whole block, because the `ready` judge compares the reported size
    // with it long after the upload has returned.
    const std::vector<std::uint8_t> content = attachment_fixture();
    auto upload_id = co_await upload_probe_attachment(probe, task_id, "fixture.txt", content);
    if (!upload_id) co_return std::move(upload_id).failure();
    // Two ids are in play: the upload id names the transfer and is used for the commit alone,
    // while the attachment id arrives with AttachmentReady and is what the prompts refer to.
    control::ControlMessage commit = control::CommitAttachment{*upload_id};
    if (auto r = co_await send_message(probe, std::move(commit)); !r) co_return std::move(r).failure();
    if (options.attachment_liveness) {
      const Window w{[](const Envelope& e) { return std::holds_alternative<control::AttachmentReady>(e.body); },
                     "delayed attachment commit completed before the liveness heartbeat",
                     "attachment liveness heartbeat failed (", "heartbeat was blocked by delayed attachment commit"};
      if (auto r = co_await heartbeat_window(probe, w); !r) co_return std::move(r).failure();
    }
    std::string attachment_id;
    const Judge ready = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (const auto* a = std::get_if<control::AttachmentReady>(&e.body)) {
        // An answer with another name, kind or size is passed over, not failed at once, so a file
        // stored with the wrong length, say 719,964 bytes, shows up as the commit's timeout text.
        if (a->name != "fixture.txt" || a->kind != "document" || a->size_bytes != content.size()) return Step::More;
        attachment_id = a->attachment_id;
        return Step::Done;
      }
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted attachment commit failed (", *err));
      }
      return Step::More;
    };
    // The commit answers once the 720,000 bytes are in WSL (after the
    // held start of the staging, with the switch): a wait for the copy,
    // not for one message, so the desktop's heartbeats show it alive.
    if (auto r = co_await read_while_alive(probe, ATTACHMENT_COMMIT_LIMIT,
                                           "encrypted attachment commit did not complete", ready);
        !r) {
      co_return std::move(r).failure();
    }

    control::ControlMessage prompt = control::SubmitPrompt{task_id, "请概括这个附件。", {attachment_id}};
    if (auto r = co_await send_message(probe, std::move(prompt)); !r) co_return std::move(r).failure();
    // Acceptance shows that the desktop took the attachment id; the marker, coming from the task's
    // own terminal, shows that the file reached the agent. Both are needed, in either order.
    bool was_accepted = false, delivered = false;
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      if (accepted(e, "prompt")) was_accepted = true;
      if (has_marker(e, task_id, "TAVRIN_FAKE_ATTACHMENT_OK")) delivered = true;
      if (const auto* err = std::get_if<control::Error>(&e.body)) {
        return fail(error_failure("encrypted attachment prompt failed (", *err));
      }
      return was_accepted && delivered ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 40, "encrypted attachment was not delivered to the task runtime Agent", judge);
        !r) {
      co_return std::move(r).failure();
    }

    // Reuses the id that the prompt above has consumed, so it must come after that prompt's
    // delivery was seen.
    control::ControlMessage replay = control::SubmitPrompt{task_id, "不能重复使用已消费的附件。", {attachment_id}};
    if (auto r = co_await send_message(probe, std::move(replay)); !r) co_return std::move(r).failure();
    // The one judge here for which an error is the success. The code must match exactly; another
    // error, or an acceptance of the prompt, is merely counted, and the step then fails when its
    // 10 messages are used up.
    const Judge refused = [](const Envelope& e) -> Result<Step, AnyError> {
      const auto* err = std::get_if<control::Error>(&e.body);
      return err != nullptr && err->code == "attachment_not_found" ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 10, "consumed encrypted attachment could be replayed", refused); !r) {
      co_return std::move(r).failure();
    }
  }

  // 16. What the daemon claims about the running task.
  if (auto r = co_await probe_task_capabilities(probe, task_id, options.history_liveness,
                                                options.process_tree_liveness);
      !r) {
    co_return std::move(r).failure();
  }

  // 17. Stop: accepted, and the latest snapshot shows the task stopped.
  {
    // The stop comes after the capability checks, which examine the task while it runs. Its
    // message id is not needed, because the judge follows the task id through acceptance and
    // snapshots.
    control::ControlMessage stop = control::StopTask{task_id};
    if (auto r = co_await send_message(probe, std::move(stop)); !r) co_return std::move(r).failure();
    const Judge judge = stop_judge(task_id, "encrypted task stop failed (");
    if (auto r = co_await read_budget(probe, 20, "encrypted task stop did not reach stopped state", judge); !r) {
      co_return std::move(r).failure();
    }
  }

  // 18. End the live subscription.
  {
    control::ControlMessage unsubscribe = control::UnsubscribeTerminal{task_id};
    auto unsubscribe_id = co_await send_message(probe, std::move(unsubscribe));
    if (!unsubscribe_id) co_return std::move(unsubscribe_id).failure();
    // Errors get no case of their own: one is counted like any other message, and a refusal ends
    // in the budget's failure text. The budget exceeds one because terminal events already on
    // their way may arrive before the acknowledgement.
    const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
      return acknowledges(e, *unsubscribe_id) ? Step::Done : Step::More;
    };
    if (auto r = co_await read_budget(probe, 10, "encrypted terminal unsubscribe was not acknowledged", judge); !r) {
      co_return std::move(r).failure();
    }
  }

  // 19. The scenario keeps the stopped task as the target of its later
  // revocation probes.
  co_return task_id;
}

}  // namespace dz::probe
