// HandshakeGate: what the daemon spends on connections that have not yet
// finished the Noise handshake, over every transport (the local endpoint
// and the relay's peers alike).
//
// Nothing is known of such a connection: anyone can open one, and a
// handshake message 1 costs its sender nothing (it can send the same 32
// bytes every time) while answering it costs the daemon a key pair and two
// Diffie-Hellman operations. Two bounds keep a flood of them from taking
// the daemon away from the phones it serves:
//  - a cap on handshakes waiting for the PHONE (its message 1, later its
//    message 3). At the cap the OLDEST is closed to make room, as a kernel
//    drops its oldest half-open connections under a SYN flood: a real phone
//    answers within a round trip, a silent connection never does, so under
//    a flood the silent ones are the ones that grow old, and a newcomer is
//    never refused for their sake;
//  - a budget of handshake computations per second (a token bucket). A
//    checked message 1 that finds it spent waits for its turn, in the
//    order they came (see `newest_first`); one not served within
//    `max_wait` is not answered and its connection closes (a phone
//    reconnects, as it does after any dropped connection). While it waits
//    it keeps its place under the cap above: it holds a session slot like
//    any unfinished handshake, and only the cap bounds how many do. Its
//    wait is ours, though (its phone has answered), so a newcomer evicts
//    the oldest place holder that owes a message first, and the oldest
//    waiting turn only when every place waits for one (EvictingPlace's
//    set_waiting_on_us): silent upgrades that outnumber the places take
//    one another's places, not that of a phone whose message 1 waits for
//    its turn. A phone that goes while it waits is let go at once and a
//    turn granted to it given back.
//    Holding rather than closing is what bounds the daemon's own time:
//    every close costs the daemon another connection's accept, upgrade and
//    read, more than it costs the sender to open one, so a sender whose
//    connections were refused or evicted as fast as it refilled them kept
//    the daemon at one and a half to two processors with the handshakes
//    themselves held to the budget; a message 1 held for its turn holds the
//    sender's connection with it, and a sender that waits for its answers
//    is paced to the budget.
//
// Thread-safe; the eviction callback runs on the thread of the connection
// that takes the place, outside the gate's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "e2ee_peer/evicting_places.h"

namespace dz {

struct HandshakeGateOptions {
  /// Handshakes waiting for the phone held at once. A phone needs two
  /// round trips from its connection to its message 3, so it is closed only
  /// when more than this many connections arrive within those two round
  /// trips: 512 lets a phone 250 ms away through the relay through 1,000
  /// new connections a second. A connection leaves once its message 1 is
  /// read, so a sender that waits for its answers with up to this many
  /// connections open never has them evicted by its own newer ones: it is
  /// paced by the budget's wait rather than evicted and refilling (with 256
  /// places, 512 connections opened at once went on evicting one another
  /// at some 10,000 a second, and the daemon took one and a half
  /// processors). Half of the local endpoint's 1,024 session slots, so
  /// silent connections are evicted here long before they can fill those.
  /// Each holds at most one partial handshake message (63 KiB) and its
  /// socket, so 512 of them hold at most about 32 MiB.
  std::size_t max_unfinished = 512;
  /// Handshakes computed per second, on average. One costs the daemon some
  /// 150 µs for message 2 and as much again for message 3 (more with the
  /// connection's own costs), so 1,000 a second stays under half a core and
  /// leaves the rest of one core to refusing the excess; 1,000 phones all
  /// reconnecting after a restart are back within about a second.
  double per_second = 1'000;
  /// Handshakes computed at once after a quiet spell: the phones of a
  /// household reconnecting together are not made to wait for the rate.
  double burst = 100;
  /// The longest a message 1 waits for its turn: twice the time the
  /// budget takes to answer as many connections as the places above hold
  /// (512 at 1,000 a second), so a sender that waits for its answers with
  /// no more connections than those is paced to the budget instead of
  /// refused and refilling them. With the bare half second, turns that
  /// fell just past it were refused, each refusal brought a new connection
  /// and the refusals fed on themselves (1.5 processors again). Those that
  /// wait hold places above (each its connection and no message: message 1
  /// is read before the wait).
  std::chrono::milliseconds max_wait{1'000};
  /// Whether the budget, once spent, serves the newest waiting message 1
  /// first or the oldest (arrival order, the default). Since a waiting turn
  /// keeps its place, at most `max_unfinished` wait, so in arrival order a
  /// phone waits for at most that many turns (half a second at the
  /// budget's rate), and every turn of a sender that waits for its answers
  /// comes in the order it asked. Newest first was tried and lost: such a
  /// sender is paced to the budget, one new message 1 for each turn
  /// served, and under that even load a phone outrun by one newer message
  /// 1 sinks into the queue and comes back up only when the arrivals fall
  /// behind, which can take longer than `max_wait` (64 senders in flight,
  /// three runs of handshake_order_bench: 18 of 115 of the phones' first
  /// attempts lapsed newest first, none of 180 in arrival order, the
  /// slowest of those paired within 92 ms of its connection). With more
  /// senders than the places neither order wins: under 512 few first
  /// attempts pair in either (9 of 166 newest first, 16 of 179 in arrival
  /// order), under 2,048 most do in either (76 of 83, 48 of 54).
  bool newest_first = false;
};

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandshakeGate(HandshakeGateOptions options = {});
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  /// A place for a connection waiting for a handshake message from the
  /// phone, held until the message is read (or the handshake ends). At the
  /// cap the oldest place is taken back first and its `on_evicted` called
  /// (once); the gate must outlive its places.
  EvictingPlace enter(std::function<void()> on_evicted);
  /// One message 1's claim on a turn of the budget.
  struct Turn;
  /// What a claim finds: the turn is the caller's (Granted), it waited
  /// `max_wait` in vain (Lapsed; it has left the queue), or it waits on
  /// until `until`, or until its `wake` is called, and claims again.
  struct Claim {
    enum class Kind { Granted, Lapsed, Wait } kind;
    Clock::time_point until{};
  };
  /// Queues a checked message 1 for a turn. `wake` is called (on any
  /// thread, outside the gate's lock; it must only hand the news to the
  /// waiter's own executor) when the turn is granted, or when the waiter
  /// becomes the next to be served and must watch the budget's refill.
  std::shared_ptr<Turn> queue_turn(std::function<void()> on_wake);
  Claim claim(Turn& turn);
  /// Withdraws a turn: its connection went or was evicted. A turn granted
  /// and never used goes back to the budget.
  void leave(Turn& turn);

  /// Takes one handshake computation from the budget: how long until its
  /// turn (zero when the budget has one now), or nullopt when that is more
  /// than `max_wait` away (nothing is taken). Ahead of every queued turn:
  /// for tests and diagnostics that spend the budget.
  std::optional<Clock::duration> take_computation();
  /// Gives back a computation taken and never made.
  void give_back_computation();

  /// Handshakes waiting for the phone now (tests, diagnostics).
  std::size_t unfinished() const;
  /// Message 1s waiting for their turn now (tests, diagnostics).
  std::size_t waiting() const;

 private:
  struct Bucket;
  EvictingPlaces places_;
  std::unique_ptr<Bucket> bucket_;
};

}  // namespace dz
