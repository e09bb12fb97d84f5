// HandshakeGate: what the daemon spends on connections that have not yet
// finished the Noise handshake, over every transport (the local endpoint
// and the relay's peers alike).
//
// Nothing is known of such a connection: anyone can open one, and a
// handshake message 1 costs its sender nothing (it can send the same 32
// bytes every time) while answering it costs the daemon a key pair and two
// Diffie-Hellman operations. Two bounds keep a flood of them from taking
// the daemon away from the phones it serves:
//  - a cap on unfinished handshakes. At the cap the OLDEST is closed to
//    make room, as a kernel drops its oldest half-open connections under a
//    SYN flood: a real phone finishes within a few round trips, a silent
//    connection never does, so under a flood the silent ones are the ones
//    that grow old, and a newcomer is never refused for their sake;
//  - a budget of handshake computations per second (a token bucket). A
//    message 1 that finds it spent waits for its turn, in order of
//    arrival, holding its place among the unfinished handshakes; one whose
//    turn is further away than `max_wait` is not answered and its
//    connection closes (a phone reconnects, as it does after any dropped
//    connection). Waiting rather than refusing at once is what bounds the
//    daemon's own time: refusing costs the daemon a connection's accept,
//    upgrade and close, more than it costs the sender to open another, so
//    a sender that refills its connections as fast as they are refused
//    kept two processors busy with refusals alone; a message 1 held for
//    its turn holds the sender's connection with it, and a sender that
//    keeps fewer connections than fit in `max_wait` is paced to the budget.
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
  /// Unfinished handshakes held at once. A phone needs two round trips
  /// from its connection to its message 3, so it is closed only when more
  /// than this many connections arrive within those two round trips: 256
  /// lets a phone 250 ms away through the relay through 1,000 new
  /// connections a second. Each one holds at most one partial handshake
  /// message (63 KiB) and its socket, so 256 of them hold at most about
  /// 16 MiB.
  std::size_t max_unfinished = 256;
  /// Handshakes computed per second, on average. One costs the daemon some
  /// 150 µs for message 2 and as much again for message 3 (more with the
  /// connection's own costs), so 1,000 a second stays under half a core and
  /// leaves the rest of one core to refusing the excess; 1,000 phones all
  /// reconnecting after a restart are back within about a second.
  double per_second = 1'000;
  /// Handshakes computed at once after a quiet spell: the phones of a
  /// household reconnecting together are not made to wait for the rate.
  double burst = 100;
  /// The longest a message 1 waits for its turn: about the time the budget
  /// takes to answer a full gate (256 at 1,000 a second), so a connection
  /// that got a place is answered before it would have grown old enough to
  /// be evicted by newer ones arriving at the budget's rate, and a phone
  /// behind a flood waits at most this long instead of reconnecting.
  std::chrono::milliseconds max_wait{250};
};

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandshakeGate(HandshakeGateOptions options = {});
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  /// A place for a connection starting its handshake, held until the
  /// handshake ends. At the cap the oldest place is taken back first and
  /// its `on_evicted` called (once); the gate must outlive its places.
  EvictingPlace enter(std::function<void()> on_evicted);
  /// Takes one handshake computation from the budget: how long until its
  /// turn (zero when the budget has one now), or nullopt when that is more
  /// than `max_wait` away (nothing is taken; the message 1 then goes
  /// unanswered). Turns are handed out in order of the calls.
  std::optional<Clock::duration> take_computation();
  /// Gives back a computation taken and never made (its connection went
  /// while it waited), so that the turns after it move up.
  void give_back_computation();

  /// Unfinished handshakes now (tests, diagnostics).
  std::size_t unfinished() const;

 private:
  struct Bucket;
  EvictingPlaces places_;
  std::unique_ptr<Bucket> bucket_;
};

}  // namespace dz
