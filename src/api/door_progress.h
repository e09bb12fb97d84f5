// DoorProgress: the HTTP door's one rule for connections whose request is
// not complete yet, whatever they wait for: their first byte, a place, the
// rest of their head, or their body.
//
// Each is judged by one measure, counted from its accept and never
// restarted while it is unfinished: how far the bytes it has sent fall
// short of a minimum rate times its age (for a place, a head that waits to
// be invited before its body is allowed a wait for it: see
// awaits_invitation). A local client writes its head in
// one write and its body at loopback speed, so an honest connection is far
// ahead of that rate, and one that holds the door without sending is
// further behind the older it is. All unfinished connections count against
// one budget, and the queue for the door's places has a bound of its own;
// when either is full the one furthest behind, in whatever state, gives
// way. A place is taken back for a queued request that is whole from a
// holder that is behind at all, and for one that is still coming only from
// a holder behind by more than a grace allowance.
//
// Knows no sockets: the server reports what happens to each connection
// (by an id that grows with each accept) and closes whom this says. The
// time is passed in, so tests drive it with a clock of their own. Not
// thread-safe: the server calls it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

namespace dz::api {

struct DoorProgressOptions {
  /// Bytes a second an unfinished connection is expected to keep up from
  /// its accept. A local client's head comes in one write and its body at
  /// loopback speed (megabytes a second); an upload a desktop keeps on a
  /// loaded machine (the slowest we allow for writes 1,000 bytes every
  /// 100 ms) stays well ahead of 4 KiB a second, while a connection that
  /// stopped falls a further 4 KiB behind each second. High enough that the
  /// few hundred bytes of a stalled head buy it some 40 ms, not seconds.
  double min_rate = 4096;
  /// Bytes a connection may fall short and still keep up: for a queued
  /// connection whose request is not whole yet a place is taken back only
  /// from one behind by more, and a queued connection within it is placed
  /// ahead of those behind. 512 bytes is 125 ms at the rate
  /// above: room for a client's head written in two pieces a moment
  /// apart, and for a loaded machine's door to place a client that has
  /// just written before it falls behind (at 31 ms, requests beside 3,000
  /// flooding connections in a sanitizer build beside a compile fell
  /// behind while they waited and were not placed for seconds); a door
  /// full of stalled heads still gives such a connection a place back
  /// within some 140 ms (a whole request does not wait for the grace).
  std::uint64_t grace = 512;
  /// How long a head that asks to be invited before it sends its body
  /// (`Expect: 100-continue`) may wait for its invitation and still be
  /// taken for keeping up, in the choice of who takes a place: it stands
  /// that much further ahead there. A second is what curl waits before it
  /// sends its body uninvited, its bytes then showing as any other's.
  std::chrono::milliseconds invitation_wait{1000};
  /// How long a holder invited to send its body may stay behind from its
  /// invitation before it gives its place to a whole request (for others
  /// it is allowed the grace). Its client writes its body as soon as it
  /// reads the invitation, one wake-up of a process on the same machine,
  /// and what has reached its socket counts before it gives way, so the
  /// door's own delay in reading it never does. A whole request is served
  /// in moments and is answered within 100 ms beside any flood: behind a
  /// door whose places a flood's invited heads hold, each invited a moment
  /// ago, it waited for the grace (125 ms, and 72-103 ms in a release
  /// build while the door's intake was held to its share); 25 ms leaves it
  /// three quarters of its bound.
  std::chrono::milliseconds invited_reply{25};
  /// Unfinished connections held at once. 4,096 is the most the kernel
  /// queues for the listener (its backlog): the door can take that whole
  /// queue, at a descriptor and under a kilobyte each while they have sent
  /// nothing. serve sizes it from its descriptor limit (the default when
  /// the limit holds it, down to 128 under a small one; see
  /// daemon/connection_caps.h), so that the budget is met before the
  /// descriptors run out.
  std::size_t budget = 4096;
  /// Connections whose first byte came, waiting for one of the door's
  /// places: as many as the budget, so that a flood's connections wait in
  /// the door, where one that keeps up is placed ahead of them (see
  /// next_to_place), rather than in the kernel's queue of connections not
  /// yet accepted, where a newcomer waits behind every one of them (with a
  /// bound of 128, 3,000 connections that wrote one byte kept a request
  /// waiting 1-1.8 s in a sanitizer build, as long as with no bound).
  /// serve gives it the budget's size.
  std::size_t queue = 4096;
};

class DoorProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DoorProgress(DoorProgressOptions options = {});

  /// A connection accepted at `now` comes into view, holding no place.
  /// When the budget is full, the one furthest behind leaves the view first
  /// and is returned for the caller to close.
  std::optional<std::uint64_t> came(std::uint64_t id, TimePoint now);
  /// Its first byte came: it queues for a place. When the queue is past its
  /// bound, the one furthest behind of all unfinished connections leaves
  /// the view and is returned for the caller to close (an older one holding
  /// a place frees it for the queue; a queued one shortens the queue).
  std::optional<std::uint64_t> queued(std::uint64_t id);
  /// The queued connection to take the next free place at `now`: the one
  /// accepted first of those whose request is whole, else of those that keep up (behind by no more than the
  /// grace), or when none does, the one least behind. A flood's queued
  /// connections fall behind while they wait, and a client that has just
  /// written keeps up: it takes the next place ahead of them, not after
  /// every one of them, while the flood's connections stay held rather
  /// than closed (each closed one would come back through the kernel's
  /// queue of connections, where a newcomer can only wait behind it).
  /// A whole upgrade (see `whole`) is taken only when `upgrades` says its
  /// lane may take another place.
  std::optional<std::uint64_t> next_to_place(TimePoint now, bool upgrades = true) const;
  /// A queued connection's request is whole in its socket (a head that
  /// owes no body, or with all of its body): it owes the door nothing more
  /// and waits only for a place, so it no longer falls behind. Such
  /// connections take free places first, in the order of their accepts,
  /// and give way at the budget or the queue's bound only when no
  /// unfinished connection is left, the one accepted last first. Without
  /// it, a request that waited past the grace while a flood churned
  /// (every connection the door closed reopened at once, fresh, keeping up)
  /// stood behind each of those newcomers and never took a place.
  /// An upgrade (a WebSocket's head) waits in a lane of its own, in the
  /// same order: the server caps the places that lane holds, so that a
  /// burst of upgrades leaves the desktop's plain requests a place.
  void whole(std::uint64_t id, bool upgrade = false);
  /// A queued connection's head is whole and asks to be invited before it
  /// sends its body (`Expect: 100-continue`): its client waits for the
  /// door, not the door for it. In the choice of who takes a place it
  /// stands `invitation_wait` further ahead: within that wait it keeps up
  /// and takes a free place in the order of the accepts with those that
  /// keep up, ahead of a flood's bodies that never come, and a place is
  /// taken back for it as for them. At the budget and the queue's bound it
  /// is judged by its bytes alone, as every unfinished connection is.
  /// Placed, it owes nothing until the door has read its head and invited
  /// it (`invited`); placed and not yet invited, such connections give way
  /// after every unfinished connection and before any whole request, the
  /// one accepted last first. Without the wait, such an upload stood
  /// behind every fresh connection of a flood that churned, fell further
  /// behind the longer it waited for its invitation, and beside 300 or
  /// 3,000 stalled bodies was not invited within the second a client waits
  /// for it. With the wait at the budget too (or such heads owing nothing
  /// while queued), 300 such heads whose bodies never came, reopened as
  /// closed, stood ahead of an upload that kept sending at a budget of 256
  /// (the flood's connections, each closed for a newcomer, were all
  /// younger than their wait) and had it closed. In a whole request's
  /// place in the order, a flood of such heads, each invited in turn to a
  /// body that never comes, kept a whole request waiting behind all of
  /// them (up to 1.4 s in a sanitizer build).
  void awaits_invitation(std::uint64_t id);
  /// The door invited a placed connection that waited for it (see
  /// `awaits_invitation`) to send its body, at `now`: it owes its body from
  /// here and is judged as an unfinished connection again, standing as one
  /// that has just come with what it has sent and the grace besides (the
  /// invitation's round trip; for a whole request waiting for a place,
  /// `invited_reply` in place of the grace). Neither its wait nor a silence before its
  /// head can be made up by a client that may not send before it is
  /// invited, and a door slow to read its head (on a loaded machine, past
  /// the grace) must not count against it. Any other connection: nothing.
  /// Whether it was one that waited.
  bool invited(std::uint64_t id, TimePoint now);
  /// It took a place (it leaves the queue). A connection whose request was
  /// whole leaves the view: it is served at once.
  void placed(std::uint64_t id);
  /// The bytes it has sent in all (read, or waiting in its socket); a total
  /// below one already known changes nothing.
  void received(std::uint64_t id, std::uint64_t total);
  /// It left the view: its request is complete (it is served, idle between
  /// requests, a stream or taken over) or it went. Unknown ids are ignored.
  void left(std::uint64_t id);

  /// The one furthest behind of all unfinished connections (to close when
  /// the system runs out of descriptors); it leaves the view.
  std::optional<std::uint64_t> take_furthest_behind();

  /// For the connections queued at a full door: the place holder furthest
  /// behind, when a queued connection's request is whole and the holder is
  /// behind at all (one invited to send its body: behind its invitation by
  /// more than `invited_reply`), or a queued connection keeps up and the holder is
  /// behind by more than the grace (it stays in view until it goes), or
  /// else when the first will be (none when no place holder is unfinished, or no queued
  /// connection keeps up: a place taken from one connection that is behind
  /// for another that is behind only feeds a flood, whose closed
  /// connections come back fresh and push a client that has just written
  /// further down the queue).
  struct GiveWay {
    std::uint64_t id;
    bool operator==(const GiveWay&) const = default;
  };
  struct WaitUntil {
    TimePoint when;
    bool operator==(const WaitUntil&) const = default;
  };
  using PlaceChoice = std::variant<std::monostate, GiveWay, WaitUntil>;
  /// Queued whole upgrades count only when `upgrades` says their lane may
  /// take another place: a place freed for one that cannot take it would
  /// be taken from its holder for nothing.
  PlaceChoice place_to_free(TimePoint now, bool upgrades = true) const;

  std::size_t size() const { return conns_.size(); }
  std::size_t queue_size() const {
    return queued_.size() + whole_.size() + whole_upgrades_.size() + awaits_.size();
  }
  bool contains(std::uint64_t id) const { return conns_.contains(id); }

 private:
  // Uninvited: placed after it awaited its invitation, not yet invited;
  // Invited: such a one invited since.
  enum class Where { Waiting, Queued, Whole, WholeUpgrade, Awaits, Uninvited, Invited, Placed };
  static bool is_whole(Where where) { return where == Where::Whole || where == Where::WholeUpgrade; }
  // Those that owe the door nothing while they wait: ordered by accept.
  static bool owes_nothing(Where where) { return is_whole(where) || where == Where::Uninvited; }
  // A connection's standing: the moment its bytes pay for at the minimum
  // rate (its accept plus bytes / rate). The smaller, the further behind;
  // the order does not change with the time, so it is kept sorted. The key
  // of one that owes nothing is its accept alone.
  using Key = std::pair<TimePoint, std::uint64_t>;
  struct Conn {
    TimePoint accepted;  // or, once invited, when its standing starts again
    std::uint64_t bytes = 0;
    Where where = Where::Waiting;
  };
  Key key(std::uint64_t id, const Conn& c) const;
  TimePoint::duration invitation_wait() const {
    return std::chrono::duration_cast<TimePoint::duration>(options_.invitation_wait);
  }
  // The queued connection least behind, for a place, with its standing (a
  // head waiting to be invited with its wait besides); none when only
  // whole requests are queued.
  std::optional<Key> least_behind_queued() const;
  std::set<Key>& set_of(Where where) {
    switch (where) {
      case Where::Placed: return placed_;
      case Where::Invited: return invited_;
      case Where::Queued: return queued_;
      case Where::Whole: return whole_;
      case Where::WholeUpgrade: return whole_upgrades_;
      case Where::Awaits: return awaits_;
      case Where::Uninvited: return uninvited_;
      case Where::Waiting: break;
    }
    return waiting_;
  }
  // A queued connection goes to `where` (whole, or waiting to be invited).
  void leave_queue_for(std::uint64_t id, Where where);
  std::optional<std::uint64_t> take_min();
  void erase(std::unordered_map<std::uint64_t, Conn>::iterator it);

  DoorProgressOptions options_;
  std::unordered_map<std::uint64_t, Conn> conns_;
  // Those that have sent nothing yet, those queued for a place, those
  // queued with their head waiting to be invited and those holding a place,
  // each sorted by standing (those placed and invited apart); those queued
  // with their request whole, by accept, upgrades apart; those placed and
  // waiting to be invited, by accept.
  std::set<Key> waiting_;
  std::set<Key> queued_;
  std::set<Key> whole_;
  std::set<Key> whole_upgrades_;
  std::set<Key> awaits_;
  std::set<Key> uninvited_;
  std::set<Key> placed_;
  std::set<Key> invited_;
};

}  // namespace dz::api
