// LiveEvent: one event of a session's live terminal stream, and the result
// of waiting for the next one.
//
// Events are immutable once made and shared (ring, channel, subscribers) by
// pointer. `data` is always a JSON object; its keys serialise in byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "control/json.h"

namespace dz::live {

inline constexpr std::string_view kScreenSnapshot = "screen.snapshot";
inline constexpr std::string_view kScreenPatch = "screen.patch";
inline constexpr std::string_view kSessionStatus = "session.status";
inline constexpr std::string_view kInteractionInput = "interaction.input";
inline constexpr std::string_view kInteractionKey = "interaction.key";

struct LiveEvent {
  std::string type;
  json::Value data;
  /// Position in the session's stream, from 1, never repeated.
  std::uint64_t cursor = 0;
};

using LiveEventPtr = std::shared_ptr<const LiveEvent>;

/// What waiting on a subscription gives.
struct LiveRecv {
  enum class Kind { Closed, Lagged, Event };
  Kind kind = Kind::Closed;
  /// Lagged: how many events were overwritten before they could be read.
  std::uint64_t skipped = 0;
  /// Event: the event.
  LiveEventPtr event;
};

}  // namespace dz::live
