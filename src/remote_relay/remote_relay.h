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
// "remote E2EE peer closed" {code} for a peer session ending in error;
// WARN "remote relay peers evicted" {count} (a summary, see RelayPeerMap);
// WARN "remote relay peer limit reached" {peers}, once a link.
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
#include "platform/warning_summary.h"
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
/// Close frames waiting for the socket, in a lane of their own beside the
/// Data frames (see relay_outbound.h). Every Close is queued, none dropped:
/// sessions wait for room, and so does the link's reader with a Close of
/// its own to queue (an Open refused, an evicted peer, Data for an unknown
/// or overflowing peer), reading nothing more from the relay meanwhile. A
/// relay that stops reading what the daemon sends is thus stopped too, by
/// TCP, instead of making the daemon hold a Close for everything it sent.
/// An empty Close costs a few dozen bytes.
inline constexpr std::size_t kOutboundCloseFrames = 256;
/// Payloads waiting for one peer session past its handshake; one more and
/// the peer is dropped (a Close to the relay).
inline constexpr std::size_t kInboundQueuePayloads = 64;
/// Bytes waiting for one peer session before its handshake is done, each
/// payload counted with kInboxPayloadOverhead; one more and the peer is
/// dropped. Such a peer needs one payload at a time (message 1, then
/// message 3: a hello of at most about 1 KiB), so 16 KiB leaves room
/// many times over, and 1,024 peers on their handshakes hold at most 16 MiB
/// however fast a relay pours Data at them (one that stopped reading made
/// the daemon hold near 1 GB in 64 payloads of 61 KiB each).
inline constexpr std::size_t kUnadmittedInboxBytes = 16 * 1024;
/// The same while the peer's message 1 waits for its turn of the handshake
/// budget: a phone sends nothing between its message 1 and the daemon's
/// message 2, and such peers are not bounded by the link's places but by
/// the budget's own cap of waiting turns (2,560 over both doors), so a
/// relay pouring Data at them makes the daemon hold at most 2.5 MiB more.
inline constexpr std::size_t kWaitingInboxBytes = 1024;
/// What a queued payload costs beside its bytes (its buffer's header and
/// allocation, its place in the queue), so that a flood of one-byte
/// payloads is counted at its real price.
inline constexpr std::size_t kInboxPayloadOverhead = 64;
/// Peer sessions one link may hold at once. Without a bound a relay holds
/// the daemon to whatever it asks: 50,000 Opens made 50,000 sessions
/// waiting for their handshake, 790 MB resident. Each session prepares its
/// side of the handshake before the phone has said anything, and every
/// peer in flight is work queued ahead of the other phones' (the workers
/// take it in order), so the bound is also what a relay can put ahead of
/// them. At the bound an Open takes the place of the peer whose handshake
/// has stood still longest (its last step oldest; the relay gets that
/// peer's Close): a real phone finishes within round trips, so the oldest
/// are the silent ones and those that stopped halfway, and a newcomer is
/// never refused for their sake (refused, real phones behind 300 silent
/// ones took 6 to 24 s and up to 43 attempts to pair). Only when every
/// place is held by a phone past its handshake is an Open refused, with a
/// Close. A peer whose message 1 waits for its turn of the handshake budget
/// holds no place meanwhile (nor is it evicted by an Open): the phone owes
/// nothing, and held in the places, 2,048 phones sending message 1 through
/// a relay evicted one another's turns and a new phone's first attempt was
/// refused. The budget's own cap of waiting turns bounds them
/// (HandshakeGateOptions::max_waiting).
/// 1,024 rather than the handful of phones a desktop pairs: a place must
/// outlast a phone's round trip through a loaded relay (its message 2 out,
/// its message 3 back; up to 140 ms through a test relay sharing a
/// processor with a flood). At 256, 2,048 phones sending message 1 through
/// the relay and opening again when closed turned the places over every
/// 35-45 ms, each Open evicting the oldest, and a new phone between its
/// message 2 and its message 3 lost its place (3 of some 80 first attempts
/// refused); at 1,024 the places hold those in flight between an Open and
/// a message 1 or a message 2 and the Close behind it, and none of 52 first
/// attempts was refused in thirteen runs. They cost at most 16 MiB of
/// queued payloads (kUnadmittedInboxBytes) and some 16 KiB of session each.
inline constexpr std::size_t kMaxRelayPeers = 1'024;

/// The link's timers. serve runs with these; tests of the timing rules
/// shorten them all in proportion, so that a rule taking minutes at these
/// values is seen in seconds.
struct RelayTimers {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds ping_interval = kPingInterval;
  std::chrono::milliseconds idle_limit = kIdleLimit;
  /// Peers evicted for newcomers are logged the first at once, then one
  /// line with the count for the rest of each such window.
  std::chrono::milliseconds eviction_summary = kWarningSummaryWindow;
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
