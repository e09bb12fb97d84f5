// The caps on what clients may make serve hold, sized from the descriptors
// the process may open.
//
// Every connection the HTTP door and the phone sessions hold is a
// descriptor. With caps larger than the descriptor limit allows, a flood
// takes the last descriptor before any cap is reached: accepts then fail,
// the door only pauses and tries again, and the rule that makes the oldest
// give way never runs (under a hard limit of 4,096, 6,000 silent
// connections kept a health probe waiting 10 s). Sized from the limit, the
// caps are reached first and their rules keep the door open. Pure: serve
// raises the limit and passes in what it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace dz {

/// The caps of one serve. Relay peers are not among them: they share the
/// link's one socket and hold no descriptor of their own, so the relay
/// keeps its 1,024 places whatever the limit.
struct ConnectionCaps {
  /// The door's places for connections being served
  /// (HttpServerOptions::max_connections).
  std::size_t door_connections = 0;
  /// The door's connections not yet served, held apart from its places
  /// (HttpServerOptions::unfinished: its budget and its queue bound).
  std::size_t door_unserved = 0;
  /// Handshakes waiting for the phone (HandshakeGateOptions::max_unfinished).
  std::size_t handshakes_unfinished = 0;
  /// Message 1s waiting for their turn (HandshakeGateOptions::max_waiting).
  std::size_t handshakes_waiting = 0;
  /// Session slots past those two caps: admitted phones' sessions and the
  /// phones that come during a flood.
  std::size_t phone_room = 0;

  /// The phones' session slots on the local endpoint
  /// (E2eeSessionOptions::max_sessions).
  std::size_t phone_sessions() const { return handshakes_unfinished + handshakes_waiting + phone_room; }
  /// The sockets the door's loop may come to watch at once, which it sets
  /// aside reactor records for (reserve_socket_records): every place and
  /// every phone session.
  std::size_t socket_records() const { return door_connections + phone_sessions(); }

  bool operator==(const ConnectionCaps&) const = default;
};

/// The caps serve runs with when the limit is no object.
ConnectionCaps default_connection_caps();

/// The descriptors serve holds apart from its connections and their work,
/// with `loops` event loops (the link loop among them).
std::uint64_t reserved_descriptors(std::size_t loops);

/// Everything the daemon may hold with `caps` and `loops` loops: the
/// reserve, the door's listener, its places (each with a descriptor for
/// its request's work), its unserved connections and the phone sessions.
std::uint64_t descriptors_held(const ConnectionCaps& caps, std::size_t loops);

/// The smallest limit serve runs under with `loops` loops.
std::uint64_t smallest_descriptor_limit(std::size_t loops);

/// The caps for a process that may open `limit` descriptors and runs
/// `loops` loops: the defaults when they fit, else shrunk (see the .cc for
/// the order) so that descriptors_held() stays within the limit. A limit
/// below smallest_descriptor_limit() is an error naming it and what serve
/// needs.
Result<ConnectionCaps, std::string> size_connection_caps(std::uint64_t limit, std::size_t loops);

}  // namespace dz
