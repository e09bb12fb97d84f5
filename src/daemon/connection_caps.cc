#include "daemon/connection_caps.h"

#include "api/e2ee_api.h"
#include "api/http_server.h"
#include "attachments/attachment_store.h"
#include "e2ee_peer/handshake_gate.h"

namespace dz {

namespace {

// ---- What serve holds apart from its connections --------------------------

// Standard input, output (the log) and error.
constexpr std::uint64_t kStandardStreams = 3;
// Three SQLite connections on tavrin.db, each with its own handles of the
// file, its -wal and its -shm, and a temporary file each when a sort or a
// statement journal spills to disk.
constexpr std::uint64_t kStores = 3 * 4;
// Children: our ends of a child's three pipes and its pidfd, for the task
// bridge, Codex's app-server and the one it replaces while the old one
// ends, a terminal window settling, and a spawn's pipe pairs being set up.
constexpr std::uint64_t kChildren = 4 * 4 + 6;
// The blocking pool's files: every pending upload keeps its staged file
// open, and as many again for files being committed (their folder's handle)
// or read back to stage them through the bridge.
constexpr std::uint64_t kAttachmentFiles = 2 * attachments::kMaxPendingUploads;
// The relay link: its socket, a lookup's sockets and files while it
// resolves the relay's name, and the next link's socket while the old one
// closes.
constexpr std::uint64_t kRelayLink = 8;
// Each loop's reactor (an epoll, an eventfd to wake it, a timerfd), and
// besides them the stop signals' pipe and a resolver's private loop.
constexpr std::uint64_t kPerLoop = 3;
constexpr std::uint64_t kRuntimeExtra = 2 + kPerLoop;
// What no count above sees: libraries' own files (the random device, the
// name service, a sanitizer's logs in a test build), descriptors inherited
// from whoever started the daemon, and a closed connection's descriptor
// and the next one's open together for a moment.
constexpr std::uint64_t kMargin = 64;
// The door's listening socket.
constexpr std::uint64_t kListener = 1;
// A door place's connection, and one more for its request's work (a
// terminal window's child while it settles, a file an answer reads).
constexpr std::uint64_t kPerDoorPlace = 2;

// ---- The fewest connections serve runs with -------------------------------

// As many as the door's places: a burst of as many connections as the door
// serves at once is taken whole before any gives way, and a flood must
// open 128 within a local client's first write (a moment on loopback) to
// close it.
constexpr std::size_t kFewestUnserved = 128;
// At 3,000 turns a second, 128 waiting turns are served within 43 ms, and
// the phones of a household reconnecting together fit many times over.
constexpr std::size_t kFewestWaiting = 128;
// A phone 250 ms away is closed only when more than 64 connections come
// within its two round trips, 128 a second.
constexpr std::size_t kFewestUnfinished = 64;
// Sixteen devices' four sessions each.
constexpr std::size_t kFewestRoom = 64;

std::size_t narrowed(std::size_t fewest, std::size_t most, std::uint64_t share, std::uint64_t whole) {
  return fewest + static_cast<std::size_t>((most - fewest) * share / whole);
}

}  // namespace

ConnectionCaps default_connection_caps() {
  const api::HttpServerOptions door;
  const HandshakeGateOptions handshakes;
  ConnectionCaps caps;
  caps.door_connections = door.max_connections;
  caps.door_unserved = door.unfinished.budget;
  caps.handshakes_unfinished = handshakes.max_unfinished;
  caps.handshakes_waiting = handshakes.max_waiting;
  caps.phone_room = api::E2eeSessionOptions{}.max_sessions - handshakes.max_unfinished - handshakes.max_waiting;
  return caps;
}

std::uint64_t reserved_descriptors(std::size_t loops) {
  return kStandardStreams + kStores + kChildren + kAttachmentFiles + kRelayLink + kPerLoop * loops + kRuntimeExtra +
         kMargin;
}

std::uint64_t descriptors_held(const ConnectionCaps& caps, std::size_t loops) {
  return reserved_descriptors(loops) + kListener + kPerDoorPlace * caps.door_connections + caps.door_unserved +
         caps.phone_sessions();
}

std::uint64_t smallest_descriptor_limit(std::size_t loops) {
  ConnectionCaps fewest = default_connection_caps();
  fewest.door_unserved = kFewestUnserved;
  fewest.handshakes_waiting = kFewestWaiting;
  fewest.handshakes_unfinished = kFewestUnfinished;
  fewest.phone_room = kFewestRoom;
  return descriptors_held(fewest, loops);
}

// Under a limit too small for the defaults, the caps give way in this
// order:
//  1. the door's unserved connections and the message 1s waiting for their
//     turn, together, in proportion to what each gives up. Both hold
//     connections that owe the daemon nothing yet (requests not complete,
//     or paced by the handshake budget), and at either cap one of them
//     (the door's furthest behind, the oldest message 1) gives way to a
//     newcomer, so a smaller cap only shortens how long such a connection
//     may wait; their sizes came from floods (the kernel's listen backlog,
//     2,048 senders paced to the budget), not from what the desktop or a
//     phone needs;
//  2. then the unfinished handshakes and the room of the session slots,
//     together: what real phones use, a place between a phone's connection
//     and its message 3 and a slot for an admitted phone's session;
//  3. never the door's 128 places: the desktop's own client needs them,
//     and they cost 256 descriptors.
Result<ConnectionCaps, std::string> size_connection_caps(std::uint64_t limit, std::size_t loops) {
  const ConnectionCaps defaults = default_connection_caps();
  const std::uint64_t fewest_limit = smallest_descriptor_limit(loops);
  if (limit < fewest_limit) {
    return fail("the open file limit of " + std::to_string(limit) + " descriptors is too small: serve needs at least " +
                std::to_string(fewest_limit) +
                " (its stores, task bridge and loops, and the fewest connections the local API and the phones run "
                "with)");
  }
  if (limit >= descriptors_held(defaults, loops)) return defaults;

  ConnectionCaps caps = defaults;
  const std::uint64_t for_connections =
      limit - reserved_descriptors(loops) - kListener - kPerDoorPlace * defaults.door_connections;
  const std::uint64_t floods_fewest = kFewestUnserved + kFewestWaiting;
  const std::uint64_t floods_most = defaults.door_unserved + defaults.handshakes_waiting;
  const std::uint64_t phones_fewest = kFewestUnfinished + kFewestRoom;
  const std::uint64_t phones_most = defaults.handshakes_unfinished + defaults.phone_room;
  if (for_connections >= floods_fewest + phones_most) {
    const std::uint64_t share = for_connections - phones_most - floods_fewest;
    const std::uint64_t whole = floods_most - floods_fewest;
    caps.door_unserved = narrowed(kFewestUnserved, defaults.door_unserved, share, whole);
    caps.handshakes_waiting = narrowed(kFewestWaiting, defaults.handshakes_waiting, share, whole);
    return caps;
  }
  caps.door_unserved = kFewestUnserved;
  caps.handshakes_waiting = kFewestWaiting;
  const std::uint64_t share = for_connections - floods_fewest - phones_fewest;
  const std::uint64_t whole = phones_most - phones_fewest;
  caps.handshakes_unfinished = narrowed(kFewestUnfinished, defaults.handshakes_unfinished, share, whole);
  caps.phone_room = narrowed(kFewestRoom, defaults.phone_room, share, whole);
  return caps;
}

}  // namespace dz
