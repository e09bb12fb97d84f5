// The records shared by the parts of a peer session: the session's
// attachment scope, its terminal subscription, the single in-flight
// operation and its outcomes, the agent operations' input and result, the
// prompt prepared for delivery, identifier checks and the small replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "attachments/attachment_error.h"
#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "control/task_records.h"
#include "platform/task.h"
#include "task_launch/task_launcher.h"

namespace dz {

namespace wsl_bridge {
class BridgeClient;
}
class PeerLiveFeed;

/// The session's device id, ":" and a new UUID v4: the first owner key of
/// every upload and attachment of one session, so a later session of the
/// same phone cannot reach them.
std::string new_peer_scope(std::string_view device_id);

/// The one terminal a session streams to its phone. Dropping it releases
/// the live hub's client place.
struct PeerTerminalSubscription {
  std::string task_id;
  /// The task's tmux session name.
  std::string session;
  /// The live subscription, read ahead on the session's strand.
  std::unique_ptr<PeerLiveFeed> live;

  PeerTerminalSubscription(std::string task_id, std::string session, std::unique_ptr<PeerLiveFeed> live);
  PeerTerminalSubscription(PeerTerminalSubscription&&) noexcept;
  PeerTerminalSubscription& operator=(PeerTerminalSubscription&&) noexcept;
  ~PeerTerminalSubscription();
};

/// The session's subscription slot: empty or one subscription.
using TerminalSlot = std::optional<PeerTerminalSubscription>;

// ---- Agent operations --------------------------------------------------------

struct AgentOperationRequest {
  struct ConversationHistory {
    std::optional<std::uint64_t> before;
    std::string request_id;
    ManagedTask task;
    std::uint16_t limit = 0;
  };
  struct ListAgentHistory {
    std::uint16_t limit = 0;
    AgentProvider provider = AgentProvider::Codex;
  };
  struct ResumeAgentHistory {
    std::string thread_id;
    AgentProvider provider = AgentProvider::Codex;
  };
  struct TaskMonitorStatus {
    std::string request_id;
    ManagedTask task;
  };
  struct ManagedProcessTree {
    std::string request_id;
    ManagedTask task;
    std::uint16_t limit = 0;
  };
  std::variant<ConversationHistory, ListAgentHistory, ResumeAgentHistory, TaskMonitorStatus, ManagedProcessTree>
      value;
};

struct AgentOperationResult {
  /// One reply envelope; completion authorises again before sending it.
  struct Reply {
    control::ControlEnvelope envelope;
  };
  /// A launch prepared from a history item, settled as a "resume" launch.
  struct ResumeLaunch {
    Result<PreparedTaskLaunch, TaskLaunchError> launch;
  };
  /// A reply could not be written; the session ends.
  struct Unencodable {
    control::EnvelopeWriteError error;
  };
  std::variant<Reply, ResumeLaunch, Unencodable> value;

  static AgentOperationResult reply(control::ControlEnvelope envelope) {
    return AgentOperationResult{Reply{std::move(envelope)}};
  }
};

// ---- Prompts -----------------------------------------------------------------

/// A prompt checked by the submission task and ready for delivery. Dropped
/// while still armed (never handed to delivery), it asks the bridge, in the
/// background, to abort the submission and forget its staged files.
///
/// Thread rule: owned by one coroutine at a time, all on the session's
/// strand (`executor()`): made by the submission task, moved through its
/// join slot into the session's operation outcome, checked and disarmed by
/// the session's completion, then moved into the delivery task. No member
/// is shared, so none is locked; the destructor may run wherever its last
/// owner ends (a dropped slot, a cancelled operation) because the abort it
/// starts is spawned onto the strand, never run in place.
class PreparedPrompt {
 public:
  PreparedPrompt(std::string submission_id, std::string session, std::string peer_scope, std::string task_id,
                 std::vector<std::string> attachment_ids, std::shared_ptr<wsl_bridge::BridgeClient> bridge,
                 Executor executor);
  PreparedPrompt(PreparedPrompt&& other) noexcept;
  PreparedPrompt& operator=(PreparedPrompt&&) = delete;
  PreparedPrompt(const PreparedPrompt&) = delete;
  ~PreparedPrompt();

  std::string submission_id;
  std::string session;
  std::string peer_scope;
  std::string task_id;
  std::vector<std::string> attachment_ids;
  std::shared_ptr<wsl_bridge::BridgeClient> bridge;
  bool armed = true;

  /// Where the abort of an armed prompt runs, and its delivery.
  const Executor& executor() const { return executor_; }

 private:
  Executor executor_;
};

// ---- Operations ----------------------------------------------------------------

/// A committed attachment as the phone is told of it.
struct CommittedAttachment {
  std::string attachment_id;
  std::string name;
  bool image = false;
  std::string mime;
  std::uint64_t size_bytes = 0;
};

/// What a finished operation hands to its completion.
struct PeerOperationOutcome {
  struct Agent {
    AgentOperationResult result;
    /// Set when the request named a task (the reply is task-bound).
    std::optional<std::string> task_id;
  };
  /// A launch already settled inside the operation: authorised, then
  /// committed or dropped, so the launch lock is free by the time the
  /// operation finishes, whenever the session gets to its outcome. The
  /// reply is sent as it is: a committed launch is always answered as
  /// accepted.
  struct Launch {
    control::ControlEnvelope reply;
  };
  struct Control {
    std::optional<control::ControlEnvelope> reply;
    TerminalSlot parked;
  };
  struct Commit {
    struct StagingFailed {};
    struct NothingToSend {};
    std::variant<CommittedAttachment, attachments::AttachmentError, StagingFailed, NothingToSend> result;
  };
  struct Prompt {
    struct PreparingFailed {
      bool codex_images_passed = false;
    };
    struct NothingToSend {};
    /// The task is finished and a newer task holds its session: whatever
    /// was typed there would reach that task instead. Answered with a
    /// task_request_error echoing the request's messageId and the task id.
    struct TaskGone {
      std::string request_id;
      std::string task_id;
    };
    /// A TaskLaunchError is the missing task runtime, told as a launch
    /// tells it.
    std::variant<PreparedPrompt, control::ControlErrorCode, control::PeerErrorCode, attachments::AttachmentError,
                 TaskLaunchError, PreparingFailed, NothingToSend, TaskGone>
        result;
    TerminalSlot parked;
  };
  struct PromptDelivery {
    /// 0 delivered, 1 the bridge refused an image of the prompt, 2 any
    /// other failure.
    int result = 2;
    TerminalSlot parked;
  };
  struct Scrollback {
    std::string message_id;
    std::string task_id;
    std::string session;
    struct Text {
      std::string text;
      bool truncated = false;
    };
    /// Absent when no task bridge is attached.
    std::optional<Text> scrollback;
    TerminalSlot parked;
  };

  std::variant<Agent, Launch, Control, Commit, Prompt, PromptDelivery, Scrollback> value;
};

/// The session's single in-flight operation. It owns everything it was
/// given; the session runs it to completion beside its loop.
using PeerOperation = Task<PeerOperationOutcome>;

// ---- Identifier checks -------------------------------------------------------

/// 1 to 64 bytes; first an ASCII letter or digit, then letters, digits,
/// "-", "." or "_".
bool is_valid_request_id(std::string_view text);
/// As is_valid_request_id, 1 to 128 bytes.
bool is_valid_task_id(std::string_view text);

// ---- Replies -----------------------------------------------------------------

control::ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id,
                                                  std::string_view code, std::string_view message);
/// task_request_error of a code of the error table, with its wire name and
/// message.
control::ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id,
                                                  control::ControlErrorCode code);
control::ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id,
                                                  control::PeerErrorCode code);
control::ControlEnvelope task_capabilities_reply(std::string_view request_id, const ManagedTask& task,
                                                 bool bridge_attached);
control::ControlEnvelope legacy_process_snapshot_reply(std::string_view request_id, const ManagedTask& task);
control::ControlEnvelope task_monitor_status_reply(std::string_view request_id, std::string_view task_id,
                                                   bool running, std::string_view state, std::string_view revision,
                                                   std::string_view source);
control::ControlEnvelope terminal_history_page(std::string_view request_id, std::string_view task_id,
                                              std::string_view message);
/// The request_id of a task_monitor_status, conversation_history_page,
/// managed_process_snapshot or task_request_error; empty for other types.
std::string reply_request_id(const control::ControlMessage& message);
/// The thread of a codex task whose resume command is exactly "codex resume
/// <id>".
std::optional<std::string> codex_resume_thread_id(const ManagedTask& task);
bool optional_text_eq(const std::optional<std::string>& a, std::string_view b);

/// `error` {code, message} in a new envelope.
control::ControlEnvelope peer_error_message(std::string_view code, std::string_view message);

}  // namespace dz
