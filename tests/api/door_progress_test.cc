#include "api/door_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dz::api {
namespace {

using namespace std::chrono_literals;
using TimePoint = DoorProgress::TimePoint;

// The fake clock: milliseconds from an arbitrary start.
TimePoint at(double ms) {
  return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The fake clock's reading, in milliseconds.
double ms_of(TimePoint t) { return std::chrono::duration<double, std::milli>(t - at(0)).count(); }

// Whole: queued, its request whole in its socket; WholeUpgrade: the same,
// an upgrade's head; Awaits: queued, its head whole and waiting to be
// invited to send its body; Uninvited: such a one placed, not yet invited.
enum class Where { Waiting, Queued, Whole, WholeUpgrade, Awaits, Uninvited, Placed };

// A connection already in view: accepted at `accepted_ms`, `bytes` sent in
// all, where it waits now; with `invited_ms`, placed after waiting to be
// invited and invited then.
struct Held {
  std::uint64_t id;
  double accepted_ms;
  std::uint64_t bytes;
  Where where;
  std::optional<double> invited_ms;
};

enum class Event {
  Came,         // `id` accepted at `at_ms`
  Queued,       // `id`'s first byte came
  Descriptors,  // out of descriptors: the one furthest behind goes
  PlaceAt,      // at `at_ms` a connection waits for a place at a full door
  NextAt,       // at `at_ms` a place comes free: who takes it
  // The same with the upgrades' lane full.
  PlaceAtLaneFull,
  NextAtLaneFull,
};

struct Case {
  const char* name;
  DoorProgressOptions options;
  std::vector<Held> held;
  Event event;
  std::uint64_t id;
  double at_ms;
  // The connection that gives way (for PlaceAt: now), if any.
  std::optional<std::uint64_t> gives_way;
  // For PlaceAt with none giving way now: when the first will, in ms.
  std::optional<double> wait_until_ms;
};

DoorProgressOptions small(std::size_t budget, std::size_t queue) {
  DoorProgressOptions o;  // 4,096 bytes a second
  o.grace = 128;
  o.budget = budget;
  o.queue = queue;
  return o;
}

// 4,096 bytes a second: 4.096 bytes a millisecond; 128 bytes of grace are
// 31.25 ms.
const std::vector<Case> kCases = {
    // The budget holds every unfinished state at once: the furthest behind
    // goes, in whatever state.
    {"at the budget a silent old connection goes before a newer one's head", small(3, 8),
     {{1, 0, 0, Where::Waiting}, {2, 10, 0, Where::Waiting}, {3, 20, 40, Where::Placed}}, Event::Came, 4, 100, 1, {}},
    {"at the budget a stalled body that holds a place goes before newer silent ones", small(3, 8),
     {{1, 0, 150, Where::Placed}, {2, 90, 0, Where::Waiting}, {3, 95, 1, Where::Queued}}, Event::Came, 4, 100, 1, {}},
    {"an upload that keeps sending never goes, however old", small(3, 8),
     {{1, 0, 8000, Where::Placed}, {2, 700, 150, Where::Placed}, {3, 790, 1, Where::Queued}}, Event::Came, 4, 800, 2,
     {}},
    {"bytes count as time at the minimum rate: 410 bytes pay for 100 ms", small(2, 8),
     {{1, 0, 410, Where::Placed}, {2, 100, 0, Where::Waiting}}, Event::Came, 3, 150, 2, {}},
    {"under the budget nobody goes", small(4, 8), {{1, 0, 0, Where::Waiting}, {2, 0, 0, Where::Waiting}}, Event::Came,
     3, 10'000, {}, {}},
    // The queue for places has a bound; past it the furthest behind of all
    // goes, so an older place holder frees its place for the queue.
    {"past the queue's bound an old place holder goes, not a queued newcomer", small(16, 2),
     {{1, 0, 1, Where::Placed}, {2, 50, 1, Where::Queued}, {3, 60, 1, Where::Queued}, {4, 70, 1, Where::Waiting}},
     Event::Queued, 4, 70, 1, {}},
    {"past the queue's bound a queued one that was silent long goes", small(16, 2),
     {{1, 50, 300, Where::Placed}, {2, 0, 1, Where::Queued}, {3, 60, 1, Where::Queued}, {4, 70, 1, Where::Waiting}},
     Event::Queued, 4, 70, 2, {}},
    {"within the queue's bound nobody goes", small(16, 2), {{1, 0, 1, Where::Placed}, {2, 50, 1, Where::Waiting}},
     Event::Queued, 2, 60, {}, {}},
    // Out of descriptors: the one furthest behind, in whatever state.
    {"out of descriptors the furthest behind goes", small(16, 16),
     {{1, 0, 8000, Where::Placed}, {2, 5, 0, Where::Waiting}, {3, 1, 100, Where::Queued}}, Event::Descriptors, 0, 0, 2,
     {}},
    // A place is taken back only from a holder behind by more than the grace.
    {"a place holder behind by more than the grace gives its place", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 1, Where::Placed}, {3, 39, 60, Where::Queued}}, Event::PlaceAt, 0, 40, 1, {}},
    {"within the grace the door waits until the furthest behind is past it", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 1, Where::Placed}, {3, 19, 60, Where::Queued}}, Event::PlaceAt, 0, 20, {},
     0 + (1 + 128) / 4.096},
    {"a stalled body's head buys it its bytes' time", small(16, 16),
     {{1, 0, 150, Where::Placed}, {2, 59, 60, Where::Queued}}, Event::PlaceAt, 0, 60, {}, (150 + 128) / 4.096},
    {"an upload that keeps sending never gives its place", small(16, 16),
     {{1, 0, 8000, Where::Placed}, {2, 700, 150, Where::Placed}, {3, 799, 60, Where::Queued}}, Event::PlaceAt, 0, 800,
     2, {}},
    {"no place is taken back for queued connections that are behind themselves", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 1, Where::Queued}}, Event::PlaceAt, 0, 100, {}, {}},
    // A free place goes to the first accepted of those keeping up, ahead of
    // older ones that fell behind; when none keeps up, to the least behind.
    {"a place goes to the first accepted of those keeping up", small(16, 16),
     {{1, 0, 1, Where::Queued}, {2, 50, 60, Where::Queued}, {3, 55, 60, Where::Queued}, {4, 58, 0, Where::Waiting}},
     Event::NextAt, 0, 60, 2, {}},
    {"when none keeps up a place goes to the least behind", small(16, 16),
     {{1, 0, 1, Where::Queued}, {2, 10, 60, Where::Queued}, {3, 5, 1, Where::Queued}}, Event::NextAt, 0, 500, 2, {}},
    // A request whole in its socket waits only for the door: it takes the
    // next place and is never the one closed while an unfinished
    // connection is left, however long it has waited.
    {"a whole request takes the next place ahead of those keeping up, however long it waited", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 0, 32, Where::Whole}, {3, 490, 60, Where::Queued}, {4, 495, 60, Where::Whole}},
     Event::NextAt, 0, 500, 2, {}},
    {"a place is taken back for a whole request that waited past the grace", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 32, Where::Whole}}, Event::PlaceAt, 0, 1000, 1, {}},
    // It waits for no grace: a holder behind at all gives way to it.
    {"for a whole request a holder behind by less than the grace gives its place", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 4, 32, Where::Whole}}, Event::PlaceAt, 0, 5, 1, {}},
    {"for a whole request the door waits only until a stalled body falls behind", small(16, 16),
     {{1, 0, 150, Where::Placed}, {2, 10, 32, Where::Whole}}, Event::PlaceAt, 0, 20, {}, 150 / 4.096},
    {"an upload that keeps sending keeps its place from a whole request too", small(16, 16),
     {{1, 0, 8000, Where::Placed}, {2, 790, 32, Where::Whole}}, Event::PlaceAt, 0, 800, {}, 8000 / 4.096},
    {"at the budget an unfinished connection ahead of a whole request gives way", small(2, 16),
     {{1, 0, 32, Where::Whole}, {2, 400, 60, Where::Queued}}, Event::Came, 3, 500, 2, {}},
    {"at the queue's bound likewise", small(16, 2),
     {{3, 300, 1, Where::Placed}, {1, 0, 32, Where::Whole}, {2, 400, 60, Where::Whole}, {4, 460, 1, Where::Waiting}},
     Event::Queued, 4, 500, 3, {}},
    {"at the budget with only whole requests the one accepted last gives way", small(2, 16),
     {{1, 0, 32, Where::Whole}, {2, 10, 32, Where::Whole}}, Event::Came, 3, 20, 2, {}},
    // Whole upgrades wait in a lane of their own, in the same order, and
    // take a place only while the lane has room.
    {"a whole upgrade takes the next place in the order of the accepts while its lane has room", small(16, 16),
     {{1, 0, 80, Where::WholeUpgrade}, {2, 10, 32, Where::Whole}}, Event::NextAt, 0, 20, 1, {}},
    {"with its lane full a whole upgrade waits and a plain request after it takes the place", small(16, 16),
     {{1, 0, 80, Where::WholeUpgrade}, {2, 10, 32, Where::Whole}}, Event::NextAtLaneFull, 0, 20, 2, {}},
    {"with its lane full an upgrade waits for a head still coming too", small(16, 16),
     {{1, 0, 80, Where::WholeUpgrade}, {2, 10, 60, Where::Queued}}, Event::NextAtLaneFull, 0, 20, 2, {}},
    {"with its lane full and only upgrades queued none takes a place", small(16, 16),
     {{1, 0, 80, Where::WholeUpgrade}}, Event::NextAtLaneFull, 0, 20, {}, {}},
    {"a place is taken back for a whole upgrade while its lane has room", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 80, Where::WholeUpgrade}}, Event::PlaceAt, 0, 1000, 1, {}},
    {"with its lane full no place is taken back for a whole upgrade", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 80, Where::WholeUpgrade}}, Event::PlaceAtLaneFull, 0, 1000, {}, {}},
    {"at the budget with only whole requests the one accepted last gives way, of either lane", small(2, 16),
     {{1, 0, 32, Where::Whole}, {2, 10, 80, Where::WholeUpgrade}}, Event::Came, 3, 20, 2, {}},
    // For a place, a head waiting to be invited stands a second further
    // ahead (the client's wait for its invitation, `invitation_wait`):
    // within it, it keeps up; past it, it falls behind as any connection
    // that stopped. At the budget it is judged by its bytes alone.
    {"a head waiting to be invited keeps up within its wait: the next place goes in the order of the accepts",
     small(16, 16), {{1, 0, 80, Where::Awaits}, {2, 490, 60, Where::Queued}}, Event::NextAt, 0, 500, 1, {}},
    {"past its wait one keeping up takes the next place first", small(16, 16),
     {{1, 0, 80, Where::Awaits}, {2, 1090, 60, Where::Queued}}, Event::NextAt, 0, 1100, 2, {}},
    {"when none keeps up the least behind takes the place, with its wait", small(16, 16),
     {{1, 0, 80, Where::Awaits}, {2, 900, 60, Where::Queued}}, Event::NextAt, 0, 5000, 1, {}},
    {"a whole request accepted after it takes the next place first", small(16, 16),
     {{1, 0, 80, Where::Awaits}, {2, 10, 32, Where::Whole}}, Event::NextAt, 0, 20, 2, {}},
    {"a place is taken back for a head waiting to be invited", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 80, Where::Awaits}}, Event::PlaceAt, 0, 1000, 1, {}},
    {"no place is taken back for one past its wait", small(16, 16),
     {{1, 0, 1, Where::Placed}, {2, 10, 80, Where::Awaits}}, Event::PlaceAt, 0, 1200, {}, {}},
    {"at the budget it is judged by its bytes: older and as far behind, it gives way first", small(2, 16),
     {{1, 0, 80, Where::Awaits}, {2, 400, 60, Where::Queued}}, Event::Came, 3, 500, 1, {}},
    {"at the budget a fresh one gives way before an older upload ahead of the rate", small(2, 16),
     {{1, 990, 80, Where::Awaits}, {2, 0, 8000, Where::Queued}}, Event::Came, 3, 1000, 1, {}},
    {"at the budget it gives way before a whole request accepted after it", small(2, 16),
     {{1, 0, 80, Where::Awaits}, {2, 10, 32, Where::Whole}}, Event::Came, 3, 20, 1, {}},
    // Invited, it stands as one that has just come, with the grace
    // besides (the invitation's round trip); for a whole request, with only
    // the moment its client takes to answer (`invited_reply`, 25 ms).
    {"invited after a second's wait, it keeps its place for the grace while its body comes", small(16, 16),
     {{1, 0, 80, Where::Placed, 1000}, {2, 1005, 60, Where::Queued}}, Event::PlaceAt, 0, 1010, {},
     1000 + 2 * 128 / 4.096},
    {"invited, a body that does not come falls behind as any other", small(16, 16),
     {{1, 0, 80, Where::Placed, 1000}, {2, 1060, 60, Where::Queued}}, Event::PlaceAt, 0, 1063, 1, {}},
    {"invited, it keeps its place from a whole request only for its reply", small(16, 16),
     {{1, 0, 80, Where::Placed, 1000}, {2, 1000, 32, Where::Whole}}, Event::PlaceAt, 0, 1010, {}, 1025},
    {"invited, a body that does not come gives way to a whole request once its reply is over", small(16, 16),
     {{1, 0, 80, Where::Placed, 1000}, {2, 1000, 32, Where::Whole}}, Event::PlaceAt, 0, 1026, 1, {}},
    {"for a whole request an invited holder and a stalled body stand on one line: the first behind", small(16, 16),
     {{1, 0, 150, Where::Placed}, {2, 0, 80, Where::Placed, 10}, {3, 20, 32, Where::Whole}}, Event::PlaceAt, 0, 30,
     {}, 35},
    {"for a whole request an invited holder and a stalled body stand on one line: the furthest behind gives way",
     small(16, 16), {{1, 0, 150, Where::Placed}, {2, 0, 80, Where::Placed, 10}, {3, 20, 32, Where::Whole}},
     Event::PlaceAt, 0, 40, 2, {}},
    {"for a whole request an invited holder and a stalled body stand on one line: the stalled body first",
     small(16, 16), {{1, 0, 100, Where::Placed}, {2, 0, 80, Where::Placed, 10}, {3, 20, 32, Where::Whole}},
     Event::PlaceAt, 0, 30, 1, {}},
    {"placed and not yet invited, it does not give its place, however long the door takes", small(16, 16),
     {{1, 0, 80, Where::Uninvited}, {2, 10, 32, Where::Whole}}, Event::PlaceAt, 0, 5000, {}, {}},
    {"placed and not yet invited, at the budget it gives way before a whole request", small(2, 16),
     {{1, 0, 80, Where::Uninvited}, {2, 10, 32, Where::Whole}}, Event::Came, 3, 20, 1, {}},
    {"connections holding no place are not place holders", small(16, 16),
     {{1, 0, 0, Where::Waiting}, {2, 0, 1, Where::Queued}}, Event::PlaceAt, 0, 10'000, {}, {}},
};

TEST(DoorProgress, TheOneFurthestBehindGivesWay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DoorProgress door(c.options);
    for (const Held& h : c.held) {
      ASSERT_FALSE(door.came(h.id, at(h.accepted_ms)).has_value());
      door.received(h.id, h.bytes);
      if (h.where != Where::Waiting) {
        ASSERT_FALSE(door.queued(h.id).has_value());
      }
      if (h.where == Where::Whole || h.where == Where::WholeUpgrade) door.whole(h.id, h.where == Where::WholeUpgrade);
      if (h.where == Where::Awaits || h.where == Where::Uninvited || h.invited_ms) door.awaits_invitation(h.id);
      if (h.where == Where::Placed || h.where == Where::Uninvited) door.placed(h.id);
      if (h.invited_ms) door.invited(h.id, at(*h.invited_ms));
    }
    std::optional<std::uint64_t> gone;
    switch (c.event) {
      case Event::Came:
        gone = door.came(c.id, at(c.at_ms));
        break;
      case Event::Queued:
        gone = door.queued(c.id);
        break;
      case Event::Descriptors:
        gone = door.take_furthest_behind();
        break;
      case Event::NextAt:
      case Event::NextAtLaneFull:
        gone = door.next_to_place(at(c.at_ms), c.event == Event::NextAt);
        break;
      case Event::PlaceAt:
      case Event::PlaceAtLaneFull: {
        const DoorProgress::PlaceChoice choice = door.place_to_free(at(c.at_ms), c.event == Event::PlaceAt);
        if (const auto* give = std::get_if<DoorProgress::GiveWay>(&choice)) gone = give->id;
        const auto* wait = std::get_if<DoorProgress::WaitUntil>(&choice);
        // Each row is judged on its own: a wrong kind of answer is one
        // row's failure, and the rows after it still run.
        EXPECT_EQ(wait != nullptr, c.wait_until_ms.has_value());
        if (wait && c.wait_until_ms) {
          EXPECT_NEAR(ms_of(wait->when), *c.wait_until_ms, 0.01);
        }
        // Chosen for a place, it stays in view until it goes.
        if (gone) {
          EXPECT_TRUE(door.contains(*gone));
        }
        break;
      }
    }
    EXPECT_EQ(gone, c.gives_way);
    const bool only_chosen = c.event == Event::PlaceAt || c.event == Event::NextAt ||
                             c.event == Event::PlaceAtLaneFull || c.event == Event::NextAtLaneFull;
    if (gone && !only_chosen) {
      EXPECT_FALSE(door.contains(*gone)) << "the one given way is still in view";
    }
    if (c.event == Event::Came) {
      EXPECT_TRUE(door.contains(c.id)) << "the newcomer is not in view";
    }
  }
}

// The clock runs from the accept and is not restarted as a connection moves
// from silent to queued to placed, nor do bytes reported twice count twice;
// a connection that leaves the view frees its share of the budget and the
// queue.
TEST(DoorProgress, AConnectionKeepsItsClockAndItsBytesAcrossItsStates) {
  DoorProgress door(small(2, 1));
  ASSERT_FALSE(door.came(1, at(0)).has_value());
  door.received(1, 100);
  door.received(1, 50);  // a smaller total changes nothing
  ASSERT_FALSE(door.came(2, at(20)).has_value());
  ASSERT_FALSE(door.queued(1).has_value());
  door.placed(1);
  ASSERT_FALSE(door.queued(2).has_value());
  // 100 bytes pay for 24.4 ms: accepted at 0, connection 1 stands at 24.4,
  // ahead of connection 2 (20), which gives way to a third.
  EXPECT_EQ(door.came(3, at(30)), std::optional<std::uint64_t>(2));
  door.received(3, 60);
  ASSERT_FALSE(door.queued(3).has_value());
  const DoorProgress::PlaceChoice choice = door.place_to_free(at(30));
  ASSERT_TRUE(std::holds_alternative<DoorProgress::WaitUntil>(choice));
  EXPECT_NEAR(ms_of(std::get<DoorProgress::WaitUntil>(choice).when), (100 + 128) / 4.096, 0.01);
  door.left(1);
  EXPECT_EQ(door.size(), 1u);
  EXPECT_EQ(door.queue_size(), 1u);
  door.left(3);
  EXPECT_EQ(door.queue_size(), 0u);
  EXPECT_EQ(door.take_furthest_behind(), std::nullopt);
}

}  // namespace
}  // namespace dz::api
