/*
 * Turns the variant of a refusal into fixed text, once as a sentence to show and once as the
 * variant's own name. Both functions switch over kind without a default label, so a compiler that
 * warns about unhandled enumerators can point out a variant added to the enum but not here.
 * Control passes the switch only for a value that matches no enumerator.
 */
#include "agent_commands/bridge_request_error.h"

namespace dz {

// The view refers to a string literal, which lasts as long as the program, so it may outlive the
// error object.
std::string_view BridgeRequestError::text() const {
  switch (kind) {
    case Kind::UnsupportedProtocol: return "unsupported WSL bridge protocol version or request id";
    case Kind::InvalidSessionName: return "invalid task session name";
    case Kind::ServiceSession: return "the Tavrin service session cannot be controlled as a user task";
    case Kind::InvalidProjectDirectory: return "project directory must be an absolute Linux path";
    case Kind::UnsupportedResumeCommand: return "unsupported Agent resume command";
    case Kind::PermissionModeNotApplicable: return "Codex permission mode cannot be applied to this Agent";
    case Kind::TerminalInputTooLarge: return "terminal input is too large";
    case Kind::ScreenLinesOutOfRange: return "terminal screen line count is outside the supported range";
    case Kind::ScrollbackLinesOutOfRange: return "terminal scrollback line count is outside the supported range";
    case Kind::ProcessLimitOutOfRange: return "managed process snapshot limit is outside the supported range";
    case Kind::WaitOutOfRange: return "terminal change wait is outside the supported range";
    case Kind::DimensionsOutOfRange: return "terminal dimensions are outside the supported range";
    case Kind::KeyDelayOutOfRange: return "terminal key delay is outside the supported range";
    case Kind::InvalidAttachmentStage: return "attachment stage parameters are invalid";
    case Kind::InvalidAttachmentChunk: return "attachment stage chunk is invalid";
    case Kind::InvalidPromptSubmission: return "prompt submission parameters are invalid";
  }
  // A cast can give kind a value outside the enumerators, since the enum has a fixed underlying
  // type. Without this return, such a value would run off the end of the function, which is
  // undefined behaviour.
  return "invalid task bridge request";
}

// The names are spelled out by hand, so renaming an enumerator means changing its string here too.
std::string BridgeRequestError::debug() const {
  switch (kind) {
    case Kind::UnsupportedProtocol: return "UnsupportedProtocol";
    case Kind::InvalidSessionName: return "InvalidSessionName";
    case Kind::ServiceSession: return "ServiceSession";
    case Kind::InvalidProjectDirectory: return "InvalidProjectDirectory";
    case Kind::UnsupportedResumeCommand: return "UnsupportedResumeCommand";
    case Kind::PermissionModeNotApplicable: return "PermissionModeNotApplicable";
    case Kind::TerminalInputTooLarge: return "TerminalInputTooLarge";
    case Kind::ScreenLinesOutOfRange: return "ScreenLinesOutOfRange";
    case Kind::ScrollbackLinesOutOfRange: return "ScrollbackLinesOutOfRange";
    case Kind::ProcessLimitOutOfRange: return "ProcessLimitOutOfRange";
    case Kind::WaitOutOfRange: return "WaitOutOfRange";
    case Kind::DimensionsOutOfRange: return "DimensionsOutOfRange";
    case Kind::KeyDelayOutOfRange: return "KeyDelayOutOfRange";
    case Kind::InvalidAttachmentStage: return "InvalidAttachmentStage";
    case Kind::InvalidAttachmentChunk: return "InvalidAttachmentChunk";
    case Kind::InvalidPromptSubmission: return "InvalidPromptSubmission";
  }
  // An unmatched kind yields the type's name, so the result is not empty even then.
  return "BridgeRequestError";
}

}  // namespace dz
