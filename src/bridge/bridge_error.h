// Why the bridge program refuses a command: one code per reason, each with
// the snake_case wire code, a fixed English message and whether repeating
// the command may help. A refusal becomes the reply's BridgeFailure.
#pragma once

#include <string>
#include <string_view>

#include "wsl_bridge/bridge_reply.h"

namespace dz::bridge {

enum class Errc {
  /// The request names another protocol or carries an unusable id.
  UnsupportedProtocol,
  /// The request line is not a readable request.
  InvalidRequest,
  /// A session name that is malformed or that tmux would rewrite.
  InvalidSessionName,
  /// One of the product's own service sessions.
  ServiceSession,
  /// The working directory is not an absolute Linux path.
  InvalidProjectDirectory,
  /// The working directory does not exist (or is no directory) inside WSL.
  ProjectDirectoryMissing,
  UnsupportedResumeCommand,
  PermissionModeNotApplicable,
  /// start_session for a name tmux already has: never take over a session.
  SessionExists,
  /// The agent's program is not on the login shell's PATH.
  AgentNotFound,
  /// The session is not running.
  SessionNotRunning,
  TerminalInputTooLarge,
  InvalidTerminalKey,
  ScreenLinesOutOfRange,
  ScrollbackLinesOutOfRange,
  ProcessLimitOutOfRange,
  DimensionsOutOfRange,
  InvalidAttachmentStage,
  InvalidAttachmentChunk,
  /// No staging in progress for this attachment id.
  AttachmentStageNotFound,
  /// The staged bytes differ from the announced size or digest.
  AttachmentStageMismatch,
  InvalidPromptSubmission,
  /// No prepared prompt has this submission id.
  PromptNotPrepared,
  /// An image of the prompt is not (or no longer) staged inside WSL.
  PromptImageFailed,
  /// Too many requests in flight.
  Busy,
  /// tmux could not be run or did not carry out the command.
  TmuxFailed,
  /// A file operation inside WSL failed.
  IoFailed,
  /// The reply would exceed the line limit.
  ReplyTooLarge,
  /// Something unexpected (out of memory, say) while carrying out a command.
  Internal,
};

/// The wire code, e.g. "invalid_session_name".
std::string_view errc_code(Errc e);
/// The fixed English message, e.g. "invalid task session name".
std::string_view errc_message(Errc e);
bool errc_retryable(Errc e);

/// A refusal with an optional detail appended to the message after ": ".
struct BridgeFault {
  Errc code;
  std::string detail;

  std::string display() const;
  std::string debug() const;
  wsl_bridge::BridgeFailure to_failure() const;
};

inline BridgeFault fault(Errc code, std::string detail = {}) { return BridgeFault{code, std::move(detail)}; }

}  // namespace dz::bridge
