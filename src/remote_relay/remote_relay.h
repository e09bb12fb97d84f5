// The relay client: the daemon's side of the remote relay link.
//
// When relay settings exist, serve spawns run_remote_relay once; it keeps
// one WebSocket link to "<relay URL>/v1/relay/desktop?routeId=<route id>"
// (TLS with the system's trusted roots for wss; plain ws only for a
// loopback relay), announces the route with "Authorization: Bearer
// <secret>", and turns the relay's Open, Data and Close frames into one
// peer session per phone. It keeps the link alive with pings, drops a
// silent relay, reconnects with a bounded back-off and publishes whether
// it is connected through the settings' connected flag. It never returns
// and never gives up.
//
// Log lines (target diverez::remote_relay): INFO "remote opaque relay
// connected"; WARN "remote relay connection closed" (the relay ended the
// link in order); WARN "remote relay connection failed" {code}; WARN
// "remote E2EE peer closed" {code} for a peer session ending in error.
//
// Thread rule: spawn it on the runtime's executor, not on a strand: the
// link takes a strand of its own and every peer session gets another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/relay_config.h"
#include "services/app_state.h"

namespace dz::remote_relay {

/// TCP, TLS and the WebSocket handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{15};
/// Each write to the relay (send and flush): a relay that stops reading
/// cannot hold the link, and with it every phone behind it.
inline constexpr std::chrono::seconds kWriteTimeout{15};
/// A ping as soon as the link is up, then one per interval.
inline constexpr std::chrono::seconds kPingInterval{20};
/// A link with nothing received for longer is dropped at a ping tick, so a
/// silent relay goes 90 to 110 s after its last message.
inline constexpr std::chrono::seconds kIdleLimit{90};
/// Data frames of all peers waiting for the socket; peers wait when they
/// fill it.
inline constexpr std::size_t kOutboundQueueFrames = 256;
/// Close frames waiting for the socket, in a lane of their own behind the
/// Data frames (see relay_outbound.h): a relay dropping every peer at once
/// draws a Close from each of up to kMaxRelayPeers sessions, and an empty
/// Close costs a few dozen bytes.
inline constexpr std::size_t kOutboundCloseFrames = 256;
/// Payloads waiting for one peer session; one more and the peer is dropped.
inline constexpr std::size_t kInboundQueuePayloads = 64;
/// Peer sessions one link may hold at once; an Open beyond them is answered
/// with a Close for that peer at once. Without a bound a relay holds the
/// daemon to whatever it asks: 50,000 Opens made 50,000 sessions waiting
/// for their handshake, 790 MB resident. Each session prepares its side of
/// the handshake before the phone has said anything, and every peer in
/// flight is work queued ahead of the other phones' (the workers take it in
/// order), so the bound is also what a relay can put ahead of them. A
/// desktop's owner pairs a handful of phones: 256 leaves room for them, and
/// for the old session of each phone that reconnects, many times over.
inline constexpr std::size_t kMaxRelayPeers = 256;

/// The link's timers. serve runs with these; tests of the timing rules
/// shorten them all in proportion, so that a rule taking minutes at these
/// values is seen in seconds.
struct RelayTimers {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds ping_interval = kPingInterval;
  std::chrono::milliseconds idle_limit = kIdleLimit;
};

/// The link's bounds that are not timers. serve runs with these; tests
/// lower them to reach them with a few peers.
struct RelayLimits {
  std::size_t max_peers = kMaxRelayPeers;
};

/// Runs one phone's peer session over its transport until it ends.
using PeerSessionRunner = std::function<Task<Result<void, PeerSessionError>>(PeerTransport&)>;

/// The relay client of a running serve: run_e2ee_peer_session for each
/// phone, each session holding `state`. Never returns.
Task<void> run_remote_relay(SharedAppState state, std::shared_ptr<relay::RelaySettings> settings);

/// The same client with the peer session (and the timers and limits) given
/// by the caller.
Task<void> run_relay_client(std::shared_ptr<relay::RelaySettings> settings, PeerSessionRunner run_session,
                            RelayTimers timers = {}, RelayLimits limits = {});

}  // namespace dz::remote_relay
