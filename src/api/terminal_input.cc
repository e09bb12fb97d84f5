/*
 * Turns a JSON request into typed text or a key press in a managed task's terminal. Both handlers
 * read the body through a field table, resolve the session to a task, check the remaining input,
 * and take the session's lock before they send bridge commands. Checks come before the lock, so a
 * refused request does not wait for it or type anything. An event is published and the success
 * answer built once the bridge has accepted the commands and the lock has been released.
 */
#include "api/terminal_input.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/json_body.h"
#include "api/provider_catalog.h"
#include "api/record_answer.h"
#include "api/terminal_session.h"
#include "live/live_hub.h"
#include "platform/use_tuple.h"
#include "tasks/terminal_input_locks.h"

namespace dz::api {

namespace asio = boost::asio;

namespace {

namespace fields = control::fields;
using fields::null_when_absent;
using fields::opt;

// A list refused as "expected a sequence", the text this body has always
// given, where the shared list reader says "expected sequence".
json::ReadResult<void> read_attachment_ids(json::Reader& r, std::vector<std::string>& ids) {
  // Looks only at the kind of the next value, so that a wrong kind gets this wording; the elements
  // themselves are read by read_into below.
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind != json::Kind::Array) return fail(r.type_error("a sequence"));
  return fields::read_into(r, ids);
}

// Keys in array-form order; the array form may end after "session". No key
// is required, and unknown keys are skipped.
constexpr auto kInputRequest = std::tuple{
    null_when_absent("session", &InputRequest::session),
    opt("text", &InputRequest::text),
    opt("submit", &InputRequest::submit),
    null_when_absent("inputMode", &InputRequest::input_mode),
    null_when_absent("submitDelayMs", &InputRequest::submit_delay_ms),
    null_when_absent("messageId", &InputRequest::message_id),
    opt("attachmentIds", &InputRequest::attachment_ids, read_attachment_ids),
};
// A missing "key" leaves the name empty, which matches no entry of kKeyNames, so send_key_handler
// answers it with "bad_key".
constexpr auto kKeyRequest = std::tuple{
    null_when_absent("session", &KeyRequest::session),
    opt("key", &KeyRequest::key),
};

struct KeyName {
  std::string_view api_name;
  control::TerminalKey key;
};
// The size must match the number of entries. With a larger size the spare entries would have empty
// names, and an empty key from a request would then match one of them.
constexpr std::array<KeyName, 17> kKeyNames{{
    {"Enter", control::TerminalKey::Enter},       {"Escape", control::TerminalKey::Escape},
    {"Tab", control::TerminalKey::Tab},           {"BSpace", control::TerminalKey::Backspace},
    {"Delete", control::TerminalKey::Delete},     {"Up", control::TerminalKey::Up},
    {"Down", control::TerminalKey::Down},         {"Left", control::TerminalKey::Left},
    {"Right", control::TerminalKey::Right},       {"PageUp", control::TerminalKey::PageUp},
    {"PageDown", control::TerminalKey::PageDown}, {"Home", control::TerminalKey::Home},
    {"End", control::TerminalKey::End},           {"C-c", control::TerminalKey::CtrlC},
    {"C-d", control::TerminalKey::CtrlD},         {"C-z", control::TerminalKey::CtrlZ},
    {"C-l", control::TerminalKey::CtrlL},
}};

json::Value text_value(std::string s) { return json::Value::string(std::move(s)); }

// The answer to typed text, keys in ascending byte order as the desktop
// client has always received them. Attachments are refused above, so their
// count is always 0.
struct InputAnswer {
  std::uint64_t attachment_count = 0;
  std::string history_match_text;
  std::string message_id;
  bool ok = true;
  bool submitted = false;
};
constexpr auto kInputAnswer = std::tuple{
    fields::req("attachmentCount", &InputAnswer::attachment_count),
    fields::req("historyMatchText", &InputAnswer::history_match_text),
    fields::req("messageId", &InputAnswer::message_id),
    fields::req("ok", &InputAnswer::ok),
    fields::req("submitted", &InputAnswer::submitted),
};

// The live stream shows what was typed; a failure to record it does not
// undo the input, so it is not reported.
void publish_interaction(const AppState& state, const std::string& session, std::string_view type,
                         json::Value::Object data) {
  // The live hub may be absent; the input still succeeds, and just no event is published.
  if (!state.live) return;
  (void)state.live->publish_live_interaction(session, std::string(type), json::Value::object(std::move(data)));
}

// Suspends the calling coroutine without blocking its thread. The outcome of the wait is
// discarded, so the caller goes on to its next step either way.
Task<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

json::ReadResult<InputRequest> read_input_request(json::Reader& r) {
  return fields::read_record_of<InputRequest>(r, kInputRequest, {.min_array_len = 1, .name = "InputRequest"});
}

json::ReadResult<KeyRequest> read_key_request(json::Reader& r) {
  return fields::read_record_of<KeyRequest>(r, kKeyRequest, {.min_array_len = 1, .name = "KeyRequest"});
}

// Counts from lead bytes alone, without decoding. For "a中😀" the lead bytes 0x61, 0xE4 and 0xF0 add
// 1, 1 and 2, giving 4 units from 8 bytes.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

std::optional<control::TerminalKey> terminal_key_from_api_name(std::string_view name) {
  for (const KeyName& k : kKeyNames) {
    if (k.api_name == name) return k.key;
  }
  return std::nullopt;
}

// Types the text in one bridge command, or in two with a pause between them when a delayed submit
// is asked for. A request that fails at any step returns that step's error and publishes no event.
Task<HttpResponse> send_input_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<InputRequest>(request, read_input_request);
  if (!body) co_return std::move(body).error();
  InputRequest& input = *body;
  auto task = co_await resolve_managed_session(state, input.session);
  if (!task) co_return api_error_response(task.error());
  // The bridge is addressed by the resolved task's session name, because the request may have
  // named none. The reference stays valid as long as the task, which lives until the handler ends.
  const std::string& session = task->spec.session;

  if (!input.attachment_ids.empty()) {
    co_return api_error_response(
        api_bad_request("attachments_not_available", "1.0 基础服务尚未开放附件传输，请只发送文字。"));
  }
  // Exactly 8000 units still pass. The length is measured in UTF-16 units, so a Chinese character
  // counts as 1 although it takes three bytes.
  if (utf16_length(input.text) > kMaxInputUtf16Units) {
    co_return api_error_response(api_too_large("too_large", "输入内容最多 8000 个字符。"));
  }
  bool bracketed_paste = false;
  std::uint8_t key_delay_ms = 0;
  // An empty mode is treated like a missing one: plain typing, with no bracketed paste and no key
  // delay.
  if (input.input_mode && !input.input_mode->empty()) {
    if (*input.input_mode == "bracketed-paste") {
      bracketed_paste = true;
    } else if (*input.input_mode == "paced") {
      // Paced typing is accepted only for text that counts as a mobile slash command of this
      // task's provider; other text is refused before anything is sent.
      if (!is_mobile_slash_command(task->spec.provider, input.text)) {
        co_return api_error_response(api_bad_request("unsupported_slash_command", "这个斜杠命令尚未适配手机操作。"));
      }
      key_delay_ms = kPacedKeyDelayMs;
    } else {
      co_return api_error_response(api_bad_request("invalid_input_mode", "不支持这个终端输入模式。"));
    }
  }
  // The limit is applied to the unsigned value before it becomes a duration, so a huge number
  // cannot turn negative in the conversion. A request for 2000 gives 500 ms, 120 stays 120, and a
  // missing value gives 0.
  const std::chrono::milliseconds delay =
      input.submit_delay_ms ? std::chrono::milliseconds(std::min<std::uint64_t>(
                                  *input.submit_delay_ms, static_cast<std::uint64_t>(kMaxSubmitDelay.count())))
                            : std::chrono::milliseconds(0);
  // A delay matters only together with submit. With submit set and no delay, the text command
  // carries the submit itself; with a delay but no submit, nothing is paused and no Enter follows.
  const bool two_steps = input.submit && delay.count() > 0;

  {
    // Held until the Enter of a delayed submit is sent: input or keys of
    // another request wait here instead of joining this line.
    TerminalInputLocks::Held held = co_await state.input_locks->lock(session);
    // In the two-step case the submit flag is held back here, since the separate key command below
    // presses Enter; passing it on would submit the line before the pause.
    wsl_bridge::BridgeCommand text =
        wsl_bridge::command::SendText{session, input.text, two_steps ? false : input.submit, bracketed_paste,
                                      key_delay_ms};
    auto typed = co_await terminal_bridge_request(state, std::move(text));
    if (!typed) co_return api_error_response(typed.error());
    if (two_steps) {
      co_await pause_for(delay);
      wsl_bridge::BridgeCommand enter =
          wsl_bridge::command::SendKey{session, std::string(control::terminal_key_name(control::TerminalKey::Enter))};
      auto pressed = co_await terminal_bridge_request(state, std::move(enter));
      // The text is already in the terminal when this fails, so the client gets an error for input
      // that was typed but not confirmed as submitted.
      if (!pressed) co_return api_error_response(pressed.error());
    }
  }

  // The event has to be built before the answer, which moves the text out of the request.
  json::Value::Object event;
  event["attachmentCount"] = json::Value::number("0");
  event["historyMatchText"] = text_value(input.text);
  event["messageId"] = input.message_id ? text_value(*input.message_id) : json::Value::null();
  event["submitted"] = json::Value::boolean(input.submit);
  event["text"] = text_value(input.text);
  publish_interaction(state, session, live::kInteractionInput, std::move(event));

  InputAnswer answer;
  answer.history_match_text = std::move(input.text);
  // A missing message id becomes an empty string in the answer, whereas the event above carries
  // null.
  answer.message_id = input.message_id.value_or("");
  answer.submitted = input.submit;
  co_return record_answer(answer, kInputAnswer);
}

Task<HttpResponse> send_key_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<KeyRequest>(request, read_key_request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_managed_session(state, body->session);
  if (!task) co_return api_error_response(task.error());
  const std::string& session = task->spec.session;
  // The session is resolved before the key name is checked, so a request wrong in both gets the
  // session error.
  std::optional<control::TerminalKey> key = terminal_key_from_api_name(body->key);
  if (!key) co_return api_error_response(api_bad_request("bad_key", "不支持这个终端按键。"));
  {
    // Waits for a delayed submit in the same session to finish, so this key cannot land between
    // its text and its Enter.
    TerminalInputLocks::Held held = co_await state.input_locks->lock(session);
    wsl_bridge::BridgeCommand press =
        wsl_bridge::command::SendKey{session, std::string(control::terminal_key_name(*key))};
    auto pressed = co_await terminal_bridge_request(state, std::move(press));
    if (!pressed) co_return api_error_response(pressed.error());
  }
  json::Value::Object event;
  // The event records the name the client sent, while the bridge receives the one from
  // terminal_key_name.
  event["key"] = text_value(body->key);
  publish_interaction(state, session, live::kInteractionKey, std::move(event));
  co_return json_response(std::string(R"({"ok":true})"));
}

}  // namespace dz::api
