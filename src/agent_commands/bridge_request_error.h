// BridgeRequestError: the refusal of a task-bridge request check (session
// names, project directories, agent command lines), one fixed English text
// per variant. Callers map the variant to a code of their own or show the
// display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_category.h"

namespace dz {

struct BridgeRequestError {
  enum class Kind : std::uint8_t {
    UnsupportedProtocol,          ///< bridge protocol or request id (the bridge's own check)
    InvalidSessionName,           ///< validate_task_session_name
    ServiceSession,               ///< a reserved service session name
    InvalidProjectDirectory,      ///< validate_project_directory and the folder checks
    UnsupportedResumeCommand,     ///< every resume-command refusal
    PermissionModeNotApplicable,  ///< full access asked for an agent other than Codex
    // The rest name fields of bridge commands whose ranges belong to the
    // task bridge; nothing in the daemon produces them.
    TerminalInputTooLarge,
    ScreenLinesOutOfRange,
    ScrollbackLinesOutOfRange,
    ProcessLimitOutOfRange,
    WaitOutOfRange,
    DimensionsOutOfRange,
    KeyDelayOutOfRange,
    InvalidAttachmentStage,
    InvalidAttachmentChunk,
    InvalidPromptSubmission,
  };

  // Implicit so that `return fail(BridgeRequestError::Kind::X)` reads well.
  BridgeRequestError(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)

  Kind kind;

  std::string display() const { return std::string(text()); }
  /// The variant name, e.g. "InvalidSessionName".
  std::string debug() const;
  std::string_view text() const;
  /// Every variant refuses the request itself.
  ErrorCategory category() const { return ErrorCategory::Invalid; }

  friend bool operator==(const BridgeRequestError&, const BridgeRequestError&) = default;
};

inline constexpr std::size_t kBridgeRequestErrorCount = 16;

}  // namespace dz
