/*
 * Resumes agent conversations over the encrypted channel and checks how the desktop reports them.
 * Both entry points follow the same path: send a resume, wait in await_resumed_task for a matching
 * running task, then pass its identifier to stop_resumed_task. The manual path also asks for the
 * conversation between those two steps, and finishes with a resume target that must be refused.
 * All steps share one session and read its messages in order, so each must consume its own answers
 * before the next one sends. The first failure ends the whole check.
 */
#include "e2ee_probe/probe_history.h"

#include <array>
#include <functional>
#include <string_view>
#include <variant>

#include "control/unicode_text.h"
#include "e2ee_probe/probe_replies.h"
#include "e2ee_probe/probe_steps.h"

namespace dz::probe {

namespace {

using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

// The agents without structured history, resumed by hand in turn.
struct ManualResume {
  AgentProvider provider;
  std::string_view resume_command;  // what the resumed task must run, exactly
  std::string_view request_id;      // of its history request
  std::string_view label;
};
// The rows run from top to bottom. Each has its own request identifier, so a history page can be
// matched to the row that asked for it.
constexpr std::array<ManualResume, 3> kManualResumes{{
    {AgentProvider::Claude, "claude --continue", "probe-claude-terminal-history", "Claude"},
    {AgentProvider::Kimi, "kimi --continue", "probe-kimi-terminal-history", "Kimi"},
    {AgentProvider::Qwen, "qwen --continue", "probe-qwen-terminal-history", "Qwen"},
}};

// Message budgets: a resume settles within a few task snapshots, a stop
// within a few more; the refusal of a bad target comes at once.
constexpr int kManualResumeBudget = 30;
constexpr int kCodexResumeBudget = 20;
constexpr int kStopBudget = 20;
constexpr int kUnsafeTargetBudget = 12;

// The smallest Codex resume command: "codex resume " and a thread.
constexpr std::string_view kCodexResumePrefix = "codex resume ";

// Reads at most `budget` messages until the resume has been accepted and
// a running task that `wanted` picks is in a task snapshot (the first of
// a snapshot; a later snapshot's replaces it); that task's identifier.
Task<Result<std::string, AnyError>> await_resumed_task(ProbeSession& probe, int budget,
                                                       const std::function<bool(const ManagedTask&)>& wanted,
                                                       std::string_view error_lead, std::string_view spent) {
  // Both facts outlive a single message because they may arrive in either order. If a snapshot
  // with the running task comes first, `found` is set and reading goes on; the acceptance that
  // follows then ends the wait.
  bool resume_accepted = false;
  std::string found;
  const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (accepted(e, "resume")) resume_accepted = true;
    if (const auto* snapshot = std::get_if<control::TaskSnapshot>(&e.body)) {
      for (const ManagedTask& task : snapshot->tasks) {
        if (task.status == TaskStatus::Running && wanted(task)) {
          // The break leaves only this snapshot's loop. A later snapshot with a match overwrites
          // the identifier; one without a match leaves the earlier identifier in place.
          found = task.id;
          break;
        }
      }
    }
    // Any error message ends the wait, even after the resume was accepted.
    if (const auto* error = std::get_if<control::Error>(&e.body)) return fail(error_failure(error_lead, *error));
    return resume_accepted && !found.empty() ? Step::Done : Step::More;
  };
  if (auto r = co_await read_budget(probe, budget, spent, judge); !r) co_return std::move(r).failure();
  // Reached only when the judge has answered Done, so the identifier is not empty here.
  co_return found;
}

// Stops a task the probe resumed and reads at most 20 messages until a
// task snapshot shows it stopped.
Task<Void> stop_resumed_task(ProbeSession& probe, const std::string& task_id, std::string_view error_lead,
                             std::string_view spent) {
  control::ControlMessage stop = control::StopTask{task_id};
  if (auto r = co_await send_message(probe, std::move(stop)); !r) co_return std::move(r).failure();
  // The acceptance of the stop is not waited for; only a snapshot counts. The task must still be
  // listed, with status Stopped: a snapshot that no longer contains it does not end the wait.
  const Judge judge = [&](const Envelope& e) -> Result<Step, AnyError> {
    if (const auto* snapshot = std::get_if<control::TaskSnapshot>(&e.body)) {
      for (const ManagedTask& task : snapshot->tasks) {
        if (task.id == task_id && task.status == TaskStatus::Stopped) return Step::Done;
      }
    }
    if (const auto* error = std::get_if<control::Error>(&e.body)) return fail(error_failure(error_lead, *error));
    return Step::More;
  };
  co_return co_await read_budget(probe, kStopBudget, spent, judge);
}

// An agent without structured history offers its conversation only as the
// terminal stream: no thread, no items, no cursor, and a message saying so.
bool is_terminal_history(const control::ConversationHistoryPage& page) {
  // All conditions must hold together, so a page from the terminal source that carries even one
  // item or a cursor is not accepted. The searched words mean "terminal history" and must appear
  // literally in the message, so rewording that message on the desktop means changing this line
  // too.
  return page.source == "terminal" && !page.thread_id && page.items.empty() && !page.has_more && !page.next_before &&
         page.message.find("终端历史") != std::string::npos;
}

// Takes one agent through the full round: resume, wait until it runs, read its history, stop it.
// The history request needs the task identifier, which is known only once the task has shown up in
// a snapshot.
Task<Void> resume_by_hand(ProbeSession& probe, const std::string& project, const ManualResume& row) {
  const std::string label(row.label);
  // ResumeMode::Last goes with an empty target; the refusal check further down uses
  // ResumeMode::Session with a target instead.
  control::LaunchResumeTask launch{row.provider, project, ResumeMode::Last, std::nullopt};
  control::ControlMessage resume = std::move(launch);
  if (auto r = co_await send_message(probe, std::move(resume)); !r) co_return std::move(r).failure();
  // Provider, directory and the exact command must all agree, so another agent's task in the same
  // project is not mistaken for this one.
  const std::function<bool(const ManagedTask&)> wanted = [&](const ManagedTask& task) {
    return task.spec.provider == row.provider && task.spec.working_directory == project &&
           task.spec.resume_command == row.resume_command;
  };
  // Held in a local because await_resumed_task takes a string_view, which does not keep the text
  // alive by itself.
  const std::string not_running = "encrypted " + label + " resume did not reach a running task";
  auto task_id = co_await await_resumed_task(probe, kManualResumeBudget, wanted, "encrypted manual resume failed (",
                                             not_running);
  if (!task_id) co_return std::move(task_id).failure();

  control::GetConversationHistory ask{std::string(row.request_id), *task_id, std::nullopt, 24};
  control::ControlMessage history = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(history)); !r) co_return std::move(r).failure();
  const std::string history_lead = "encrypted " + label + " terminal history failed (";
  // The reply is awaited by request identifier and task identifier, the same pair that was sent in
  // the request.
  auto page = co_await await_reply<control::ConversationHistoryPage>(probe, row.request_id, *task_id, history_lead);
  if (!page) co_return std::move(page).failure();
  if (!is_terminal_history(*page)) {
    co_return fail(failure("encrypted " + label + " history pretended to be structured"));
  }

  const std::string not_stopped = "encrypted " + label + " resumed task did not stop";
  co_return co_await stop_resumed_task(probe, *task_id, "encrypted manual resume stop failed (", not_stopped);
}

// A resume target that would be shell code if it ever reached one must be
// refused before anything is launched.
Task<Void> expect_unsafe_target_refused(ProbeSession& probe, const std::string& project) {
  // In a shell the semicolon would end one command and start `whoami` as a second one. The target
  // is sent as plain data in a structured field, and the desktop must turn it down there.
  control::LaunchResumeTask launch{AgentProvider::Kimi, project, ResumeMode::Session, "session;whoami"};
  control::ControlMessage resume = std::move(launch);
  if (auto r = co_await send_message(probe, std::move(resume)); !r) co_return std::move(r).failure();
  const Judge judge = [](const Envelope& e) -> Result<Step, AnyError> {
    // An acceptance fails at once, without using up the rest of the budget.
    if (accepted(e, "resume")) return fail(failure("unsafe structured resume target was accepted"));
    const auto* error = std::get_if<control::Error>(&e.body);
    // Only this error code counts as the refusal. Unlike in the other judges, a different error
    // does not end the reading; it is passed over until the budget is spent.
    return error != nullptr && error->code == "invalid_resume_command" ? Step::Done : Step::More;
  };
  co_return co_await read_budget(probe, kUnsafeTargetBudget, "unsafe structured resume target was not rejected", judge);
}

// The first listed Codex thread of the project, read from the snapshot
// that answers the listing.
Task<Result<std::string, AnyError>> project_thread(ProbeSession& probe, const std::string& project) {
  // This loop has no message budget. It ends with a failed receive, an error message or the first
  // Codex snapshot; other messages and other providers' snapshots are passed over.
  for (;;) {
    auto message = co_await receive_probe_message(probe);
    if (!message) co_return std::move(message).failure();
    if (const auto* error = std::get_if<control::Error>(&message->body)) {
      co_return fail(error_failure("encrypted history list failed (", *error));
    }
    const auto* snapshot = std::get_if<control::AgentHistorySnapshot>(&message->body);
    if (snapshot == nullptr || snapshot->provider != AgentProvider::Codex) continue;
    for (const AgentHistoryItem& item : snapshot->items) {
      // The directory is compared as exact text, so a trailing slash on one side only would
      // prevent a match.
      if (item.cwd == project) co_return item.id;
    }
    // The first Codex snapshot decides: if the project is not in it, no later one is waited for.
    co_return fail(failure("encrypted Codex history did not contain the fixture thread"));
  }
}

}  // namespace

Task<Result<void, AnyError>> probe_manual_resume(const std::filesystem::path& project_path, ProbeSession& probe) {
  const std::string project = project_path.string();
  // The empty test comes first because front() on an empty string is undefined. The encoding is
  // checked before the path goes into any message.
  if (project.empty() || !is_valid_utf8(project) || project.front() != '/') {
    co_return fail(failure("resume test project must be an absolute UTF-8 Linux path"));
  }
  for (const ManualResume& row : kManualResumes) {
    if (auto r = co_await resume_by_hand(probe, project, row); !r) co_return r;
  }
  // Runs only after every agent in the table has been resumed and stopped, so its reads do not
  // start while one of those rounds is unfinished.
  co_return co_await expect_unsafe_target_refused(probe, project);
}

Task<Result<void, AnyError>> probe_codex_history(const std::filesystem::path& project_path, ProbeSession& probe,
                                                 bool history_liveness) {
  const std::string project = project_path.string();
  if (!is_valid_utf8(project)) co_return fail(failure("history test project must be UTF-8"));
  control::ControlMessage list = control::ListAgentHistory{AgentProvider::Codex, 10};
  if (auto r = co_await send_message(probe, std::move(list)); !r) co_return std::move(r).failure();
  // The window belongs between the listing request and project_thread: the listing has to be
  // outstanding while the heartbeat is tested. The predicate recognises a history snapshot, whose
  // arrival during the window means the listing was not held back.
  if (history_liveness) {
    const Window w{[](const Envelope& e) { return std::holds_alternative<control::AgentHistorySnapshot>(e.body); },
                   "delayed Codex history completed before the liveness heartbeat",
                   "history liveness heartbeat failed (", "heartbeat was blocked by delayed Codex history"};
    if (auto r = co_await heartbeat_window(probe, w); !r) co_return r;
  }
  auto thread = co_await project_thread(probe, project);
  if (!thread) co_return std::move(thread).failure();

  // Resumes by the thread identifier taken from the listing, not by "last" as the manual path
  // does.
  control::ControlMessage resume = control::ResumeAgentHistory{AgentProvider::Codex, *thread};
  if (auto r = co_await send_message(probe, std::move(resume)); !r) co_return std::move(r).failure();
  const std::function<bool(const ManagedTask&)> wanted = [&](const ManagedTask& task) {
    const std::optional<std::string>& command = task.spec.resume_command;
    // The optional is tested before it is dereferenced. Only the prefix is compared: "codex resume
    // abc" fits, while "codex" fails on length, 5 characters against 13.
    return task.spec.working_directory == project && command && command->size() >= kCodexResumePrefix.size() &&
           command->starts_with(kCodexResumePrefix);
  };
  auto task_id = co_await await_resumed_task(probe, kCodexResumeBudget, wanted, "encrypted history resume failed (",
                                             "encrypted Codex history did not resume into a running task");
  if (!task_id) co_return std::move(task_id).failure();
  co_return co_await stop_resumed_task(probe, *task_id, "encrypted resumed history stop failed (",
                                       "encrypted resumed history task did not stop");
}

}  // namespace dz::probe
