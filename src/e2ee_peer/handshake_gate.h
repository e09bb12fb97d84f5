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
//    it leaves the places above for a cap of its own (`max_waiting`,
//    oldest out as there): it owes us nothing, its phone has answered, and
//    the wait is ours. A phone that goes while it waits is let go at once
//    and a turn granted to it given back.
//    Holding rather than closing is what bounds the daemon's own time:
//    every close costs the daemon another connection's accept, upgrade and
//    read, more than it costs the sender to open one, so a sender whose
//    connections were refused or evicted as fast as it refilled them kept
//    the daemon at one and a half to two processors with the handshakes
//    themselves held to the budget; a message 1 held for its turn holds the
//    sender's connection with it, and a sender that waits for its answers
//    is paced to the budget. That is also why the waiting turns are not
//    kept in the places above: there, a sender with more connections than
//    the places evicted its own oldest turn with each new one, every
//    evicted connection came straight back, and a new phone's turn was
//    evicted with the rest before it came (512 to 2,048 such connections:
//    most phones' first attempts refused). With a cap of their own that
//    holds such a sender whole, nothing is evicted, and a phone waits
//    behind at most the cap's turns.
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
  /// read (for `max_waiting` below), so a sender that waits for its
  /// answers holds these only between its connection and its message 1.
  /// A seventh of the local endpoint's 3,584 session slots, so silent
  /// connections are evicted here long before they can fill those.
  /// Each holds at most one partial handshake message (63 KiB) and its
  /// socket, so 512 of them hold at most about 32 MiB.
  std::size_t max_unfinished = 512;
  /// Message 1s waiting for their turn held at once; at the cap the
  /// oldest is closed to make room. Each waiting connection holds a session
  /// slot and some 25 KiB (its socket and its session's frames; measured
  /// with 2,048 of them), no message. 2,560 holds 2,048
  /// senders that wait for their answers and a quarter more for the phones
  /// among them, and at `per_second` the last of them is served within
  /// 0.85 s, inside `max_wait`: a sender within the cap is paced, never
  /// refused and straight back.
  std::size_t max_waiting = 2'560;
  /// Handshakes computed per second at most, on average. Message 2 (a key
  /// pair and two Diffie-Hellman operations) costs some 130 µs, computed
  /// off the loops one at a time (PeerSessionLimits::computations), so
  /// 3,000 a second is 0.4 of a processor; each answered connection costs
  /// serve some 400 µs in all (its accept, upgrade, reads and sends on its
  /// loop too), so 3,000 a second is 1.2 processors. In arrival order a
  /// phone waits for the turns ahead of it: behind 2,048 senders that wait
  /// for their answers, 0.7 s at this rate (at 1,000 a second, 2 s, past
  /// `max_wait`), and 3,000 phones all reconnecting after a restart are
  /// back within a second.
  double per_second = 3'000;
  /// The rate the budget runs at below that: what its waiting turns need
  /// for each to have its turn within `queue_wait` of its coming, in the
  /// order they came, and no less than `least_per_second` (nor more than
  /// `per_second`). A sender that waits for its answers is paced to the
  /// rate, so at a fixed 3,000 a second 64 such connections cost serve as
  /// much as 2,048 (1.2 processors) while a phone behind 64 turns needs no
  /// more than 100 a second to be answered within a second. Spending only
  /// what the queue's due times ask for, 64 to 512 of them cost some 0.7
  /// of a processor, and a phone behind them waits no longer than
  /// `queue_wait`. Read from the due times of every waiting turn, not from
  /// their number alone: a burst that comes at once and then drains is
  /// served at one even rate by its due time, where a rate of the number
  /// left would slow down as it drains and leave its tail past `max_wait`.
  double least_per_second = 1'000;
  /// See `least_per_second`: 0.7 s, the full rate's wait behind 2,048
  /// turns; 0.3 s short of `max_wait`, room for the rate's own lag (the
  /// queue's due times are read every 10 ms) and a loop slow to claim.
  std::chrono::milliseconds queue_wait{700};
  /// Handshakes computed at once after a quiet spell: the phones of a
  /// household reconnecting together are not made to wait for the rate.
  double burst = 100;
  /// The longest a message 1 waits for its turn: longer than the budget
  /// takes to answer as many as `max_waiting` holds (0.85 s), so that a
  /// sender that waits for its answers with no more connections than those
  /// is paced to the budget instead of refused and refilling them. With a
  /// wait just short of it, turns that fell past it were refused, each
  /// refusal brought a new connection and the refusals fed on themselves
  /// (1.5 processors).
  std::chrono::milliseconds max_wait{1'000};
  /// Whether the budget, once spent, serves the newest waiting message 1
  /// first or the oldest (arrival order, the default). At most
  /// `max_waiting` wait, so in arrival order a phone waits for at most that
  /// many turns, and every turn of a sender that waits for its answers
  /// comes in the order it asked. Newest first was tried and lost: such a
  /// sender is paced to the budget, one new message 1 for each turn
  /// served, and under that even load a phone outrun by one newer message
  /// 1 sinks into the queue and comes back up only when the arrivals fall
  /// behind, which can take longer than `max_wait` (64 senders in flight,
  /// three runs of handshake_order_bench: 18 of 115 of the phones' first
  /// attempts lapsed newest first, none of 180 in arrival order).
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
  /// A place among the message 1s waiting for their turn, held from the
  /// message's check until its turn comes (or the wait ends); at the cap
  /// the oldest waiting is taken back, as above.
  EvictingPlace enter_waiting(std::function<void()> on_evicted);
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
  /// Gives back a computation taken (or a turn granted) and never made:
  /// the next waiting turn may have it at once.
  void give_back_computation();

  /// Handshakes waiting for the phone now (tests, diagnostics).
  std::size_t unfinished() const;
  /// Message 1s waiting for their turn now (tests, diagnostics).
  std::size_t waiting() const;
  /// Waiting turns taken back for newcomers so far (tests, diagnostics).
  std::size_t waiting_evicted() const;

 private:
  struct Bucket;
  EvictingPlaces places_;
  EvictingPlaces turn_places_;
  std::unique_ptr<Bucket> bucket_;
};

}  // namespace dz
