// Prompts from a phone: prepared first (checked and held), then committed
// (typed into the agent's session) or aborted. Codex images go in as pastes
// of their staged paths before the text. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/attachment_stage.h"
#include "bridge/bridge_error.h"
#include "bridge/terminal_input.h"
#include "bridge/tmux.h"
#include "platform/result.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::bridge {

class PromptDelivery {
 public:
  /// Prepared prompts held at once; the daemon holds one per phone.
  static constexpr std::size_t kMaxPreparedPrompts = 64;
  /// A prepared prompt nobody committed is dropped after this long.
  static constexpr std::chrono::minutes kPreparedPromptLifetime{15};
  static constexpr std::size_t kMaxPromptBytes = 32'768;
  static constexpr std::size_t kMaxPromptImages = 4;

  PromptDelivery(const Tmux& tmux, const TerminalInput& input, AttachmentStages& stages,
                 std::chrono::milliseconds submit_pause)
      : tmux_(tmux), input_(input), stages_(stages), submit_pause_(submit_pause) {}

  /// InvalidPromptSubmission, PromptImageFailed (an image is not staged),
  /// SessionNotRunning or Busy.
  Result<wsl_bridge::payload::PromptPrepared, BridgeFault> prepare(const wsl_bridge::command::PreparePrompt& c);
  /// Types the images' paths, the text and Enter. PromptNotPrepared,
  /// InvalidPromptSubmission (another session), PromptImageFailed or
  /// SessionNotRunning; a prompt is delivered at most once.
  Result<wsl_bridge::payload::PromptSubmitted, BridgeFault> commit(const wsl_bridge::command::CommitPrompt& c);
  /// Forgets a prepared prompt; succeeds also for an unknown id.
  wsl_bridge::payload::PromptAborted abort(const std::string& submission_id);

 private:
  struct Prepared {
    std::string session;
    std::vector<std::string> image_ids;
    std::string prompt;
    std::chrono::steady_clock::time_point prepared_at;
  };
  Result<std::vector<std::string>, BridgeFault> image_paths(const std::vector<std::string>& ids);
  Result<void, BridgeFault> require_session(const std::string& session);

  const Tmux& tmux_;
  const TerminalInput& input_;
  AttachmentStages& stages_;
  std::chrono::milliseconds submit_pause_;
  std::mutex mu_;
  std::map<std::string, Prepared> prompts_;
};

}  // namespace dz::bridge
