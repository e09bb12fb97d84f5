/*
 * Builds the values a peer session passes around and answers with: attachment scopes, the terminal
 * subscription, the prepared prompt, and reply envelopes for the phone. The reply builders are
 * plain functions that copy their arguments into a new envelope and keep no state. PreparedPrompt
 * is the exception: its destructor starts work on the bridge unless the prompt was disarmed or
 * moved away first. The identifier checks share one rule with different length limits, and the
 * codex resume parser applies that rule again to the id it extracts.
 */
#include "e2ee_peer/peer_records.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "e2ee_peer/peer_live_feed.h"
#include "platform/random.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/bridge_command.h"

namespace dz {

using control::ControlEnvelope;

// Every call draws a fresh UUID, so two calls for the same device give different scopes. A session
// must make its scope once and keep it, since attachments are looked up by the same string they
// were filed under.
std::string new_peer_scope(std::string_view device_id) {
  std::string scope(device_id);
  scope += ':';
  scope += new_uuid_v4_string();
  return scope;
}

PeerTerminalSubscription::PeerTerminalSubscription(std::string task_id_in, std::string session_in,
                                                   std::unique_ptr<PeerLiveFeed> live_in)
    : task_id(std::move(task_id_in)), session(std::move(session_in)), live(std::move(live_in)) {}
// The moves and the destructor are defaulted here, not in the header, because there PeerLiveFeed
// is only declared and unique_ptr needs the full type to delete it.
PeerTerminalSubscription::PeerTerminalSubscription(PeerTerminalSubscription&&) noexcept = default;
PeerTerminalSubscription& PeerTerminalSubscription::operator=(PeerTerminalSubscription&&) noexcept = default;
PeerTerminalSubscription::~PeerTerminalSubscription() = default;

// ---- Prompts -------------------------------------------------------------------

PreparedPrompt::PreparedPrompt(std::string submission_id_in, std::string session_in, std::string peer_scope_in,
                               std::string task_id_in, std::vector<std::string> attachment_ids_in,
                               std::shared_ptr<wsl_bridge::BridgeClient> bridge_in, Executor executor)
    : submission_id(std::move(submission_id_in)),
      session(std::move(session_in)),
      peer_scope(std::move(peer_scope_in)),
      task_id(std::move(task_id_in)),
      attachment_ids(std::move(attachment_ids_in)),
      bridge(std::move(bridge_in)),
      executor_(std::move(executor)) {}

// Clearing the source's `armed` leaves exactly one object responsible for the abort; otherwise
// each hop from submission to delivery would cancel the prompt it carries. A prompt that was
// already disarmed stays disarmed after the move. The executor is copied, so the source still
// holds a usable one.
PreparedPrompt::PreparedPrompt(PreparedPrompt&& other) noexcept
    : submission_id(std::move(other.submission_id)),
      session(std::move(other.session)),
      peer_scope(std::move(other.peer_scope)),
      task_id(std::move(other.task_id)),
      attachment_ids(std::move(other.attachment_ids)),
      bridge(std::move(other.bridge)),
      armed(std::exchange(other.armed, false)),
      executor_(other.executor_) {}

namespace {
// Both parameters are taken by value so they live in the coroutine's frame: the PreparedPrompt
// that started it is destroyed before the bridge answers.
Task<void> abort_prompt(std::shared_ptr<wsl_bridge::BridgeClient> bridge, std::string submission_id) {
  wsl_bridge::BridgeCommand abort = wsl_bridge::command::AbortPrompt{std::move(submission_id)};
  auto answer = co_await wsl_bridge::send_bridge_request(std::move(bridge), std::move(abort));
  (void)answer;  // best effort: the bridge also expires staged prompts on its own
}
}  // namespace

// Covers the time after submit_prompt_task has returned a prompt; before that, the task awaits its
// own abort on failure. A destructor cannot await, so the request is spawned detached. Moving the
// members out is fine because the object is ending.
PreparedPrompt::~PreparedPrompt() {
  if (!armed || !bridge) return;
  // The handler drops any exception, as nobody is left to receive it.
  boost::asio::co_spawn(executor_, abort_prompt(std::move(bridge), std::move(submission_id)),
                        [](std::exception_ptr) {});
}

// ---- Identifier checks ---------------------------------------------------------

namespace {
// Explicit ranges keep the test independent of the locale, and bytes of multi-byte UTF-8
// characters match none of them.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length is checked in bytes before the scan. Because the first character must be a letter or
// digit, "a..b" passes while "..", "-x" and the empty string do not.
bool is_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}
}  // namespace

bool is_valid_request_id(std::string_view text) { return is_identifier(text, 64); }
bool is_valid_task_id(std::string_view text) { return is_identifier(text, 128); }

// ---- Replies -------------------------------------------------------------------

ControlEnvelope peer_error_message(std::string_view code, std::string_view message) {
  return control::new_control_envelope(control::Error{std::string(code), std::string(message)});
}

// The overloads taking an error code look up its name and message and end here, so the envelope's
// fields are filled in one place.
ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id, std::string_view code,
                                         std::string_view message) {
  return control::new_control_envelope(control::TaskRequestError{std::string(request_id), std::string(task_id),
                                                                 std::string(code), std::string(message)});
}

ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id,
                                         control::ControlErrorCode code) {
  return task_request_error_reply(request_id, task_id, control::control_error_code_name(code),
                                  control::control_error_code_message(code));
}

ControlEnvelope task_request_error_reply(std::string_view request_id, std::string_view task_id,
                                         control::PeerErrorCode code) {
  return task_request_error_reply(request_id, task_id, control::peer_error_code_name(code),
                                  control::peer_error_code_message(code));
}

// Two independent facts shape the answer: the provider decides the history part, the bridge the
// process part. A task of another provider without a bridge gets "terminal" as preferred source,
// no pagination, scope "unavailable" and 0 process items.
ControlEnvelope task_capabilities_reply(std::string_view request_id, const ManagedTask& task, bool bridge_attached) {
  const bool codex = task.spec.provider == AgentProvider::Codex;
  control::TaskCapabilities reply;
  reply.request_id = std::string(request_id);
  reply.task_id = task.id;
  reply.conversation_history.supported = true;
  reply.conversation_history.structured = codex;
  reply.conversation_history.preferred_source = codex ? "codex-app-server" : "terminal";
  reply.conversation_history.fallback_source = "terminal";
  reply.conversation_history.paginated = codex;
  reply.conversation_history.max_page_items = 80;
  reply.process_snapshot.supported = bridge_attached;
  reply.process_snapshot.read_only = true;
  reply.process_snapshot.scope = bridge_attached ? "managed-process-tree" : "unavailable";
  reply.process_snapshot.limited = true;
  reply.process_snapshot.max_items = bridge_attached ? 80 : 0;
  return control::new_control_envelope(std::move(reply));
}

ControlEnvelope legacy_process_snapshot_reply(std::string_view request_id, const ManagedTask& task) {
  control::ManagedProcessSnapshot reply;
  reply.request_id = std::string(request_id);
  reply.task_id = task.id;
  reply.source = "managed-task";
  reply.limited = true;
  // The older request never reports processes: it cannot name real ones.
  reply.message = "旧版进程快照请求不提供伪造 PID；请更新客户端以读取受管任务的真实进程树。";
  return control::new_control_envelope(std::move(reply));
}

ControlEnvelope task_monitor_status_reply(std::string_view request_id, std::string_view task_id, bool running,
                                          std::string_view state, std::string_view revision, std::string_view source) {
  return control::new_control_envelope(control::TaskMonitorStatus{std::string(request_id), std::string(task_id),
                                                                  running, std::string(state), std::string(revision),
                                                                  std::string(source)});
}

// Only the ids, source and message are set; the page's other fields keep their defaults.
ControlEnvelope terminal_history_page(std::string_view request_id, std::string_view task_id,
                                      std::string_view message) {
  control::ConversationHistoryPage page;
  page.request_id = std::string(request_id);
  page.task_id = std::string(task_id);
  page.source = "terminal";
  page.message = std::string(message);
  return control::new_control_envelope(std::move(page));
}

// The result is a copy, and an empty one means that the message is of another type or that its own
// id is empty.
std::string reply_request_id(const control::ControlMessage& message) {
  if (const auto* m = std::get_if<control::TaskMonitorStatus>(&message)) return m->request_id;
  if (const auto* m = std::get_if<control::ConversationHistoryPage>(&message)) return m->request_id;
  if (const auto* m = std::get_if<control::ManagedProcessSnapshot>(&message)) return m->request_id;
  if (const auto* m = std::get_if<control::TaskRequestError>(&message)) return m->request_id;
  return {};
}

namespace {
// Words of `text` split on Unicode white space, empty pieces skipped; at
// most `max_words` + 1 are collected (enough to tell "too many").
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words) {
  // The words are views into `text`, so the caller must keep that text alive while using them.
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  // Byte offset where the current word began, or -1 between words.
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < n;) {
    // U8_NEXT moves `i` past the character, so its first byte is remembered here to end the word
    // before the space.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence gives a negative value and counts as part of a word, so it stays
    // visible to later checks.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0) {
        words.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        start = -1;
        if (words.size() > max_words) return words;
      }
    } else if (start < 0) {
      start = at;
    }
  }
  // Text that does not end in white space leaves its last word open; it is added here.
  if (start >= 0) words.push_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}
}  // namespace

std::optional<std::string> codex_resume_thread_id(const ManagedTask& task) {
  if (task.spec.provider != AgentProvider::Codex || !task.spec.resume_command) return std::nullopt;
  // With a limit of 3, "codex resume abc extra" yields four words and is refused, while extra
  // spaces around or between the three words do no harm.
  std::vector<std::string_view> words = split_words(*task.spec.resume_command, 3);
  if (words.size() != 3 || words[0] != "codex" || words[1] != "resume" || !is_identifier(words[2], 128)) {
    return std::nullopt;
  }
  return std::string(words[2]);
}

// An absent value equals nothing, not even an empty `b`.
bool optional_text_eq(const std::optional<std::string>& a, std::string_view b) { return a && *a == b; }

}  // namespace dz
