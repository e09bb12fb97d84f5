// LiveHub: mirrors the screen of every watched tmux session for any number
// of viewers.
//
// A pump feeds whole captured screens (update_live_screen); the hub keeps
// the last screen per session and turns each change into an event: a full
// "screen.snapshot" the first time, then "screen.patch" events replacing one
// range (offsets in UTF-16 code units), plus "session.status" when the
// session starts or stops running. Events carry a per-session cursor, sit in
// a replay ring of 256 and are broadcast to subscribers, so that a viewer
// reconnecting with its last cursor gets exactly what it missed, or a fresh
// snapshot when the ring no longer reaches back that far. Desktop terminal
// input joins the same stream as "interaction.*" events.
//
// LiveHub is a cheap handle; copies share one map. Thread rule: every
// operation may be called from any thread; all but next_live_event are
// short and never wait on I/O. Within a session, events reach every
// subscriber in cursor order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control/json.h"
#include "live/live_event.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::live {

inline constexpr std::size_t kLiveBroadcastCapacity = 512;
inline constexpr std::uint32_t kMaxLiveClients = 8;
inline constexpr std::size_t kLiveReplayEvents = 256;

struct LiveSubscribeError {
  enum class Kind { TooManyClients, StateUnavailable };
  Kind kind = Kind::StateUnavailable;

  std::string display() const;
  std::string debug() const;
  /// The code the doors report: "too_many_live_clients", "live_state_failed".
  std::string_view code() const;
};

class LiveSession;

/// One viewer's place in a session's stream; holds one of the session's
/// eight client slots until destroyed.
class LiveSubscription {
 public:
  LiveSubscription(LiveSubscription&&) noexcept;
  LiveSubscription& operator=(LiveSubscription&&) noexcept;
  ~LiveSubscription();

  /// Events handed out before live ones (replay or fresh snapshot).
  std::size_t pending_replay() const;

  struct Impl;

 private:
  friend class LiveHub;
  friend Task<LiveRecv> next_live_event(LiveSubscription& sub);
  friend std::optional<LiveRecv> try_next_live_event(LiveSubscription& sub);
  explicit LiveSubscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LiveHub {
 public:
  LiveHub();

  /// Records a captured screen and appends the events it implies.
  Result<void, LiveSubscribeError> update_live_screen(std::string_view session, std::string screen,
                                                      bool running);

  /// Joins a session's stream. With `after` = the cursor of the last event
  /// the viewer holds, the replay is what it missed (empty when up to
  /// date); otherwise, or when the ring no longer holds `after` + 1, one
  /// fresh snapshot. An event appended while subscribing may arrive twice;
  /// consumers skip cursors they have already delivered.
  Result<LiveSubscription, LiveSubscribeError> subscribe_live(std::string_view session,
                                                              std::optional<std::uint64_t> after);

  /// Appends desktop input as an event; an object without "session" gets
  /// it added.
  Result<LiveEventPtr, LiveSubscribeError> publish_live_interaction(std::string_view session,
                                                                    std::string type, json::Value data);

  /// Drops entries not in `keep` that nobody else holds, with no client and
  /// not running. Returns how many were removed.
  Result<std::size_t, LiveSubscribeError> prune_live_sessions(const std::set<std::string>& keep);

  /// Number of session entries (for tests and diagnostics).
  std::size_t session_count() const;
  /// Viewers holding one of `session`'s client slots (for tests and
  /// diagnostics); 0 when the session has no entry.
  std::uint32_t live_client_count(std::string_view session) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// The next replayed event, then the next live one; Lagged when more than
/// 512 were missed; Closed when the wait was cancelled.
Task<LiveRecv> next_live_event(LiveSubscription& sub);

/// What next_live_event would give without waiting; none when it would wait.
std::optional<LiveRecv> try_next_live_event(LiveSubscription& sub);

}  // namespace dz::live
