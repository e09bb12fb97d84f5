#include "e2ee_peer/peer_prompt.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/this_coro.hpp>
#include <set>
#include <utility>

#include "control/json.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_attachment_commit.h"
#include "platform/random.h"
#include "tasks/terminal_input_locks.h"

namespace dz {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;
using attachments::AttachmentErrc;
using attachments::StoredAttachment;
using Prompt = PeerOperationOutcome::Prompt;

namespace {

constexpr std::string_view kPromptLead = "请先读取以下由用户上传到本机的附件，再处理本条请求：";
constexpr std::string_view kImagesAndDocumentsRequest = "请查看并分析这些图片和文档，概括内容并指出需要注意的地方。";
constexpr std::string_view kImagesRequest = "请查看这些图片，说明你发现的内容和需要注意的问题。";
constexpr std::string_view kDocumentsRequest = "请分析这些文档，概括内容并指出需要注意的地方。";
/// What the bridge's refusal of an image starts with ("code: message").
constexpr std::string_view kPromptImageFailedPrefix = "prompt_image_failed:";

// Calls `each(code_point, byte_offset)` for the code points of `text`; an
// ill-formed sequence arrives as a negative value. Stops when `each` returns
// false.
template <class F>
void for_each_code_point(std::string_view text, F each) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (!each(c, static_cast<std::size_t>(at))) return;
  }
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool has_visible_text(std::string_view text) {
  bool visible = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t) {
    visible = !is_space(c);
    return !visible;
  });
  return visible;
}

std::string_view without_leading_space(std::string_view text) {
  std::size_t start = text.size();
  for_each_code_point(text, [&](UChar32 c, std::size_t at) {
    if (is_space(c)) return true;
    start = at;
    return false;
  });
  return text.substr(start);
}

// Over 8000 UTF-16 code units (a character outside the Basic Multilingual
// Plane counts twice), over 32,768 bytes, or holding a NUL.
bool text_too_large(std::string_view text) {
  if (text.size() > kPromptMaxBytes) return true;
  std::size_t units = 0;
  bool nul = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t) {
    nul = c == 0;
    units += c > 0xFFFF ? 2 : 1;
    return !nul && units <= kPromptTextMaxUnits;
  });
  return nul || units > kPromptTextMaxUnits;
}

template <class V>
Prompt outcome(V value) {
  return Prompt{std::move(value), std::nullopt};
}

Task<void> abort_prompt_request(std::shared_ptr<wsl_bridge::BridgeClient> bridge, std::string submission_id) {
  wsl_bridge::BridgeCommand abort = cmd::AbortPrompt{std::move(submission_id)};
  auto answer = co_await wsl_bridge::send_bridge_request(std::move(bridge), std::move(abort));
  (void)answer;  // best effort: the bridge also forgets prepared prompts after a while
}

}  // namespace

std::string build_attachment_prompt(bool not_codex, std::string_view text,
                                    const std::vector<StoredAttachment>& attachments) {
  std::string block;
  for (const StoredAttachment& a : attachments) {
    if (!not_codex && !a.document) continue;  // a Codex task gets its images as ids
    block += block.empty() ? kPromptLead : std::string_view();
    block += "\n- ";
    if (!a.document) block += "图片 ";
    json::Writer(block).string(a.file_name);
    block += "：";
    block += a.linux_path;
  }

  std::string_view request;
  if (has_visible_text(text)) {
    request = text;
  } else {
    bool images = false;
    bool documents = false;
    for (const StoredAttachment& a : attachments) (a.document ? documents : images) = true;
    if (images && documents) {
      request = kImagesAndDocumentsRequest;
    } else if (images) {
      request = kImagesRequest;
    } else if (documents) {
      request = kDocumentsRequest;
    }
  }

  std::string prompt = std::move(block);
  if (!request.empty()) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += request;
  }
  return prompt;
}

std::vector<std::string> image_attachment_ids(const std::vector<StoredAttachment>& attachments) {
  std::vector<std::string> ids;
  for (const StoredAttachment& a : attachments) {
    if (!a.document) ids.push_back(a.attachment_id);
  }
  return ids;
}

Task<Prompt> submit_prompt_task(AppState app, std::string peer_scope, std::string message_id, std::string task_id,
                                std::string text, std::vector<std::string> attachment_ids, SessionGone gone) {
  const ControlPlane plane = control_plane_of(app);
  auto found = co_await find_task_for_peer(plane, task_id);
  if (!found) co_return outcome(found.error());
  const ManagedTask task = std::move(*found);
  if (!is_active(task.status)) {
    // A finished task's session name may since have gone to a newer task;
    // typing into it would reach that task and be reported as delivered.
    auto active = co_await plane.tasks->store()->list_active_tasks();
    if (!active) co_return outcome(control::task_error_code(active.error()));
    for (const ManagedTask& other : *active) {
      if (other.id != task.id && other.spec.session == task.spec.session) {
        co_return outcome(Prompt::TaskGone{std::move(message_id), task.id});
      }
    }
  }

  if (attachment_ids.size() > attachments::kMaxPromptAttachments) {
    co_return outcome(attachments::AttachmentError(AttachmentErrc::TooMany));
  }
  if (std::set<std::string>(attachment_ids.begin(), attachment_ids.end()).size() != attachment_ids.size()) {
    co_return outcome(attachments::AttachmentError(AttachmentErrc::InvalidAttachmentId));
  }
  auto resolved = co_await app.attachments->lookup_prompt_attachments(peer_scope, task.id, attachment_ids);
  if (!resolved) co_return outcome(resolved.error());
  const std::vector<StoredAttachment>& attachments = *resolved;

  if (text_too_large(text)) co_return outcome(control::PeerErrorCode::PromptTextTooLarge);
  if (!attachments.empty()) {
    if (without_leading_space(text).starts_with('/')) {
      co_return outcome(control::PeerErrorCode::AttachmentSlashCommand);
    }
  } else if (!has_visible_text(text)) {
    co_return outcome(control::PeerErrorCode::EmptyPrompt);
  }
  if (!app.bridge) {
    co_return outcome(TaskLaunchError::of(TaskLaunchError::Kind::WslBridgeUnavailable));
  }

  const bool codex = task.spec.provider == AgentProvider::Codex;
  std::string prompt = build_attachment_prompt(!codex, text, attachments);
  if (prompt.size() > kPromptMaxBytes) {
    co_return outcome(control::PeerErrorCode::AttachmentPromptTooLarge);
  }
  std::vector<std::string> image_ids = codex ? image_attachment_ids(attachments) : std::vector<std::string>{};
  const bool images_passed = !image_ids.empty();
  const std::string submission_id = new_uuid_v4_string();
  const std::string session = task.spec.session;

  wsl_bridge::BridgeCommand prepare = cmd::PreparePrompt{submission_id, session, std::move(image_ids), std::move(prompt)};
  auto answer = co_await wsl_bridge::send_bridge_request(app.bridge, std::move(prepare));
  if (gone->gone) {
    co_await abort_prompt_request(app.bridge, submission_id);
    co_return outcome(Prompt::NothingToSend{});
  }
  const auto* prepared = answer ? std::get_if<pl::PromptPrepared>(&*answer) : nullptr;
  if (prepared == nullptr || prepared->submission_id != submission_id || prepared->session != session) {
    co_await abort_prompt_request(app.bridge, submission_id);
    co_return outcome(Prompt::PreparingFailed{images_passed});
  }
  const Executor executor = co_await boost::asio::this_coro::executor;
  co_return outcome(PreparedPrompt(submission_id, session, std::move(peer_scope), task.id, std::move(attachment_ids),
                                   app.bridge, executor));
}

Task<int> deliver_prompt_task(AppState app, PreparedPrompt prompt) {
  int result = 2;
  if (app.bridge) {
    // Delivering types the prompt and its Enter into the session, as the
    // desktop's input does: it holds the session's input lock until the
    // bridge has answered, so it never lands between a delayed submit's
    // text and Enter, nor their input inside it.
    TerminalInputLocks::Held typing = co_await app.input_locks->lock(prompt.session);
    wsl_bridge::BridgeCommand commit = cmd::CommitPrompt{prompt.submission_id, prompt.session};
    auto answer = co_await wsl_bridge::send_bridge_request(app.bridge, std::move(commit));
    if (answer) {
      const auto* submitted = std::get_if<pl::PromptSubmitted>(&*answer);
      if (submitted != nullptr && submitted->session == prompt.session) result = 0;
    } else if (answer.error().kind == wsl_bridge::BridgeError::Kind::Rejected &&
               answer.error().text.starts_with(kPromptImageFailedPrefix)) {
      result = 1;
    }
  }
  if (result == 0) {
    // Delivered: the agent reads the staged copies; only the records go.
    co_await app.attachments->remove_prompt_attachments(prompt.peer_scope, prompt.task_id, prompt.attachment_ids);
    co_return result;
  }
  // Not delivered: the staged copies must not stay in WSL for good. Those
  // still recorded are withdrawn when their session ends; those whose
  // session ended while this delivery ran are withdrawn here.
  std::vector<std::string> released = co_await app.attachments->return_undelivered_attachments(
      prompt.peer_scope, prompt.task_id, prompt.attachment_ids);
  for (std::string& id : released) co_await abort_stage_request(app.bridge, std::move(id));
  co_return result;
}

}  // namespace dz
