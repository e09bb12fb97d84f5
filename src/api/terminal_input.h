// POST "/api/input" and POST "/api/key": typing into and pressing keys in
// the terminal of a managed task, each recorded afterwards as an
// "interaction.input" / "interaction.key" event in the task's live stream.
//
// A delayed submit types its text, pauses (at most 500 ms) and then presses
// Enter. Everything typed into one session passes through that session's
// input lock (TerminalInputLocks, shared with the phones' terminal input),
// held across both steps, so input or keys of another request or a phone
// can never land between a text and its Enter and submit a mixed line. A
// single client sees no difference: its requests wait for each other anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "control/json.h"
#include "control/terminal_keys.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz::api {

/// Longest accepted text, in UTF-16 code units (what the desktop client
/// counts): a paste of a few pages, far beyond anything typed.
inline constexpr std::size_t kMaxInputUtf16Units = 8000;
/// Longest pause between a text and its Enter.
inline constexpr std::chrono::milliseconds kMaxSubmitDelay{500};
/// Per-key delay the bridge applies when typing a one-tap slash command.
inline constexpr std::uint8_t kPacedKeyDelayMs = 18;

struct InputRequest {
  std::optional<std::string> session;
  std::string text;
  bool submit = false;
  std::optional<std::string> input_mode;
  std::optional<std::uint64_t> submit_delay_ms;
  std::optional<std::string> message_id;
  std::vector<std::string> attachment_ids;
};

struct KeyRequest {
  std::optional<std::string> session;
  std::string key;
};

/// Object or array form (only "session" required in the array); unknown
/// keys skipped.
json::ReadResult<InputRequest> read_input_request(json::Reader& r);
json::ReadResult<KeyRequest> read_key_request(json::Reader& r);

/// The text's length in UTF-16 code units (valid UTF-8 assumed).
std::size_t utf16_length(std::string_view utf8);

/// The key of a tmux-style name ("Enter", "BSpace", "C-c", ...), compared
/// exactly; none for anything else.
std::optional<control::TerminalKey> terminal_key_from_api_name(std::string_view name);

/// Both take the session's input lock of `state.input_locks`.
Task<HttpResponse> send_input_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> send_key_handler(const AppState& state, HttpRequest request);

}  // namespace dz::api
