/*
 * Turns a refusal reason into what the client receives: a wire code, an English sentence and a
 * retry hint. Three switches over the same enum hold these facts, and the BridgeFault methods
 * combine them with the detail of the single case. to_failure() is where all of it meets: it asks
 * each switch once and takes its message from display(), while debug() pairs the wire code with
 * the quoted detail instead. Nothing here keeps state, so calls need no order or lock. A new
 * reason needs an entry in all three switches.
 */
#include "bridge/bridge_error.h"

#include "bridge/text.h"
#include "platform/any_error.h"

namespace dz::bridge {

// The view points at a string literal, so it stays valid for the whole run and callers may keep it
// without copying. The strings are what the other side of the bridge sees as the code, so changing
// one changes the protocol, whereas reordering the enumerators does not.
std::string_view errc_code(Errc e) {
  switch (e) {
    case Errc::UnsupportedProtocol: return "unsupported_protocol";
    case Errc::InvalidRequest: return "invalid_request";
    case Errc::InvalidSessionName: return "invalid_session_name";
    case Errc::ServiceSession: return "service_session";
    case Errc::InvalidProjectDirectory: return "invalid_project_directory";
    case Errc::ProjectDirectoryMissing: return "project_directory_missing";
    case Errc::UnsupportedResumeCommand: return "unsupported_resume_command";
    case Errc::PermissionModeNotApplicable: return "permission_mode_not_applicable";
    case Errc::SessionExists: return "session_exists";
    case Errc::AgentNotFound: return "agent_not_found";
    case Errc::SessionNotRunning: return "session_not_running";
    case Errc::TerminalInputTooLarge: return "terminal_input_too_large";
    case Errc::InvalidTerminalKey: return "invalid_terminal_key";
    case Errc::ScreenLinesOutOfRange: return "screen_lines_out_of_range";
    case Errc::ScrollbackLinesOutOfRange: return "scrollback_lines_out_of_range";
    case Errc::ProcessLimitOutOfRange: return "process_limit_out_of_range";
    case Errc::DimensionsOutOfRange: return "dimensions_out_of_range";
    case Errc::InvalidAttachmentStage: return "invalid_attachment_stage";
    case Errc::InvalidAttachmentChunk: return "invalid_attachment_chunk";
    case Errc::AttachmentStageNotFound: return "attachment_stage_not_found";
    case Errc::AttachmentStageMismatch: return "attachment_stage_mismatch";
    case Errc::InvalidPromptSubmission: return "invalid_prompt_submission";
    case Errc::PromptNotPrepared: return "prompt_not_prepared";
    case Errc::PromptImageFailed: return "prompt_image_failed";
    // The wire code isn't always the enumerator's name in snake_case: this one gains a prefix and
    // Internal gains a suffix, so codes can't be derived from the names.
    case Errc::Busy: return "bridge_busy";
    case Errc::TmuxFailed: return "tmux_failed";
    case Errc::IoFailed: return "io_failed";
    case Errc::ReplyTooLarge: return "reply_too_large";
    case Errc::Internal: return "internal_error";
  }
  // Reached only by a value that matches no enumerator, for example one made by a cast. The switch
  // has no default, so a compiler that checks enum switches can warn when a new reason is left
  // out.
  return "internal";
}

// These sentences begin the text that display() builds, which may append ": " and a detail. They
// therefore carry no final full stop and must read well both alone and as a prefix.
std::string_view errc_message(Errc e) {
  switch (e) {
    case Errc::UnsupportedProtocol: return "unsupported WSL bridge protocol version or request id";
    case Errc::InvalidRequest: return "the task bridge could not read the request";
    case Errc::InvalidSessionName: return "invalid task session name";
    case Errc::ServiceSession: return "the Tavrin service session cannot be controlled as a user task";
    case Errc::InvalidProjectDirectory: return "project directory must be an absolute Linux path";
    case Errc::ProjectDirectoryMissing: return "project directory does not exist inside WSL";
    case Errc::UnsupportedResumeCommand: return "unsupported Agent resume command";
    case Errc::PermissionModeNotApplicable: return "Codex permission mode cannot be applied to this Agent";
    case Errc::SessionExists: return "a tmux session with this name already exists";
    case Errc::AgentNotFound: return "the Agent program was not found inside WSL";
    case Errc::SessionNotRunning: return "task session is not running";
    case Errc::TerminalInputTooLarge: return "terminal input is too large";
    case Errc::InvalidTerminalKey: return "invalid terminal key";
    case Errc::ScreenLinesOutOfRange: return "terminal screen line count is outside the supported range";
    case Errc::ScrollbackLinesOutOfRange: return "terminal scrollback line count is outside the supported range";
    case Errc::ProcessLimitOutOfRange: return "managed process snapshot limit is outside the supported range";
    case Errc::DimensionsOutOfRange: return "terminal dimensions are outside the supported range";
    case Errc::InvalidAttachmentStage: return "attachment stage parameters are invalid";
    case Errc::InvalidAttachmentChunk: return "attachment stage chunk is invalid";
    case Errc::AttachmentStageNotFound: return "no attachment is being staged under this id";
    case Errc::AttachmentStageMismatch: return "the staged attachment does not match its announced size or digest";
    case Errc::InvalidPromptSubmission: return "prompt submission parameters are invalid";
    case Errc::PromptNotPrepared: return "no prompt is prepared under this submission id";
    case Errc::PromptImageFailed: return "a prompt image is not staged inside WSL";
    case Errc::Busy: return "the task bridge has too many requests in flight";
    case Errc::TmuxFailed: return "tmux did not carry out the command";
    case Errc::IoFailed: return "a file operation inside WSL failed";
    case Errc::ReplyTooLarge: return "the reply would exceed the line limit";
    case Errc::Internal: return "the task bridge failed internally";
  }
  return "internal error";
}

// True for reasons that lie in the bridge's momentary condition or in a tmux or file operation,
// where the same command may succeed later. The others depend on the request itself or on state
// that a plain repeat does not alter.
bool errc_retryable(Errc e) {
  switch (e) {
    case Errc::Busy:
    case Errc::TmuxFailed:
    case Errc::IoFailed:
    case Errc::Internal:
      return true;
    case Errc::UnsupportedProtocol:
    case Errc::InvalidRequest:
    case Errc::InvalidSessionName:
    case Errc::ServiceSession:
    case Errc::InvalidProjectDirectory:
    case Errc::ProjectDirectoryMissing:
    case Errc::UnsupportedResumeCommand:
    case Errc::PermissionModeNotApplicable:
    case Errc::SessionExists:
    case Errc::AgentNotFound:
    case Errc::SessionNotRunning:
    case Errc::TerminalInputTooLarge:
    case Errc::InvalidTerminalKey:
    case Errc::ScreenLinesOutOfRange:
    case Errc::ScrollbackLinesOutOfRange:
    case Errc::ProcessLimitOutOfRange:
    case Errc::DimensionsOutOfRange:
    case Errc::InvalidAttachmentStage:
    case Errc::InvalidAttachmentChunk:
    case Errc::AttachmentStageNotFound:
    case Errc::AttachmentStageMismatch:
    case Errc::InvalidPromptSubmission:
    case Errc::PromptNotPrepared:
    case Errc::PromptImageFailed:
    // Not retryable, unlike Busy: repeating the same request does nothing in itself to make its
    // reply smaller.
    case Errc::ReplyTooLarge:
      return false;
  }
  // An unknown value counts as final, so a client following the hint does not repeat the command.
  return false;
}

// With TmuxFailed and the detail "no server" this gives "tmux did not carry out the command: no
// server".
std::string BridgeFault::display() const {
  std::string out(errc_message(code));
  // Without a detail the message stands alone, with no dangling ": ".
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string BridgeFault::debug() const {
  return "BridgeFault { code: " + std::string(errc_code(code)) + ", detail: " + debug_quote(detail) + " }";
}

wsl_bridge::BridgeFailure BridgeFault::to_failure() const {
  // The detail may quote tmux or the file system, so it is repaired here.
  return wsl_bridge::new_bridge_failure(std::string(errc_code(code)), repair_utf8(display()), errc_retryable(code));
}

}  // namespace dz::bridge
