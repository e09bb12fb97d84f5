// GET "/api/live": a managed task's live terminal as Server-Sent Events.
//
// The stream opens with a "stream.ready" frame, then carries one frame per
// live event (its cursor as the "id"): the replay the hub chose for the
// client's "after" cursor (what it missed, or a fresh snapshot), then every
// new event. A silent stream gets a keep-alive comment every 15 s; a client
// that fell more than 512 events behind gets "stream.closed" and the end.
//
// Each stream holds one of the session's eight client slots, released the
// moment the stream ends however it ends: the connection is watched while
// the stream waits for events, so a viewer that goes away frees its slot at
// once, and every write has a deadline, so a viewer that stops reading
// cannot hold a slot (or our buffers) for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/http_types.h"
#include "api/router.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz::api {

/// A keep-alive comment follows this long without any other frame, well
/// inside the idle limits of proxies and clients.
inline constexpr std::chrono::seconds kLiveKeepAlive{15};
/// The reconnect pause the ready frame announces.
inline constexpr std::uint32_t kLiveRetryMs = 1200;
/// Longest time one frame may take to reach the client's socket. A reader on
/// this machine takes microseconds; a client that stops reading is dropped
/// after this long and its slot freed.
inline constexpr std::chrono::seconds kLiveWriteDeadline{10};

/// The "after" cursor: an unsigned 64-bit decimal with an optional leading
/// "+"; anything else (empty, "-1", "abc", beyond 2^64-1) is no cursor.
std::optional<std::uint64_t> parse_live_cursor(std::string_view text);

Task<HttpResponse> live_terminal_handler(const AppState& state, HttpRequest request);

/// GET "/api/live".
Router live_terminal_router(const AppState& state);

}  // namespace dz::api
