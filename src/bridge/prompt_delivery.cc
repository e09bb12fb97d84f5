/*
 * Holds checked prompts in a map keyed by submission id, and later types one into its tmux session
 * as a series of pastes followed by Enter. The mutex guards only that map; tmux calls, pastes and
 * pauses run without it, so a slow delivery doesn't hold up other callers. Because time passes
 * between the two steps, commit repeats the image and session checks that prepare made.
 */
#include "bridge/prompt_delivery.h"

#include <thread>

#include "bridge/text.h"
#include "platform/random.h"

namespace dz::bridge {

namespace pl = wsl_bridge::payload;

// Paths come back in the order of the ids, and the first id without a committed file fails the
// whole list.
Result<std::vector<std::string>, BridgeFault> PromptDelivery::image_paths(const std::vector<std::string>& ids) {
  std::vector<std::string> paths;
  for (const std::string& id : ids) {
    auto p = stages_.committed_path(id);
    if (!p) return fail(fault(Errc::PromptImageFailed, "attachment " + repair_utf8(id) + " is not staged"));
    paths.push_back(std::move(*p));
  }
  return paths;
}

// Keeps three failures apart: tmux could not be run, tmux says the target is missing, and any
// other nonzero exit, which carries tmux's error text.
Result<void, BridgeFault> PromptDelivery::require_session(const std::string& session) {
  auto out = tmux_.run({"has-session", "-t", Tmux::session_target(session)});
  if (!out) return std::move(out).failure();
  if (out->exit_code == 0) return {};
  if (Tmux::missing_target(*out)) return fail(fault(Errc::SessionNotRunning));
  return fail(fault(Errc::TmuxFailed, out->err));
}

Result<pl::PromptPrepared, BridgeFault> PromptDelivery::prepare(const wsl_bridge::command::PreparePrompt& c) {
  if (!is_uuid_text(c.submission_id) || c.prompt.size() > kMaxPromptBytes || c.prompt.find('\0') != std::string::npos ||
      c.codex_image_attachment_ids.size() > kMaxPromptImages) {
    return fail(fault(Errc::InvalidPromptSubmission));
  }
  // The paths are thrown away here; this call only rejects a missing image early.
  if (auto paths = image_paths(c.codex_image_attachment_ids); !paths) return std::move(paths).failure();
  if (auto r = require_session(c.session); !r) return std::move(r).failure();
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired entries are swept before the count, so abandoned prompts don't keep new ones out.
  // Preparing an id that is already held replaces its entry and restarts its lifetime, even when
  // the map is full.
  std::erase_if(prompts_, [&](const auto& p) { return now - p.second.prepared_at > kPreparedPromptLifetime; });
  if (prompts_.size() >= kMaxPreparedPrompts && !prompts_.contains(c.submission_id)) {
    return fail(fault(Errc::Busy, "too many prepared prompts"));
  }
  prompts_[c.submission_id] = Prepared{c.session, c.codex_image_attachment_ids, strip_paste_markers(c.prompt), now};
  return pl::PromptPrepared{c.submission_id, c.session};
}

Result<pl::PromptSubmitted, BridgeFault> PromptDelivery::commit(const wsl_bridge::command::CommitPrompt& c) {
  Prepared p;
  {
    std::lock_guard lock(mu_);
    auto it = prompts_.find(c.submission_id);
    if (it == prompts_.end()) return fail(fault(Errc::PromptNotPrepared));
    // A mismatched session leaves the prompt in place, so a commit naming the right one can still
    // succeed.
    if (it->second.session != c.session) return fail(fault(Errc::InvalidPromptSubmission, "session"));
    // Taken out under the lock before anything is typed: of two simultaneous commits only one
    // finds the entry. Any failure after this point needs a new prepare.
    p = std::move(it->second);
    prompts_.erase(it);
  }
  // Every path is resolved before the first paste, so a missing image leaves the session
  // untouched.
  auto paths = image_paths(p.image_ids);
  if (!paths) return std::move(paths).failure();
  if (auto r = require_session(c.session); !r) return std::move(r).failure();
  // Codex attaches an image when its path arrives as a paste of its own.
  for (const std::string& path : *paths) {
    auto r = input_.paste(c.session, path, true);
    if (!r) return fail(fault(Errc::PromptImageFailed, r.error().display()));
    std::this_thread::sleep_for(submit_pause_);
  }
  if (auto r = input_.paste(c.session, p.prompt, true); !r) return std::move(r).failure();
  if (!p.prompt.empty() || !paths->empty()) std::this_thread::sleep_for(submit_pause_);
  if (auto r = input_.press(c.session, "Enter"); !r) return std::move(r).failure();
  return pl::PromptSubmitted{c.submission_id, c.session};
}

pl::PromptAborted PromptDelivery::abort(const std::string& submission_id) {
  std::lock_guard lock(mu_);
  prompts_.erase(submission_id);
  return pl::PromptAborted{submission_id};
}

}  // namespace dz::bridge
