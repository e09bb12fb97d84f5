/*
 * Feeds a `LiveHub` whole screens and interaction events for named sessions and checks what its
 * subscribers get: snapshots, patches, status changes, replays and lag notices. Each published
 * event takes the next cursor of its session, so a viewer can come back with its last cursor and
 * get what it missed, or a fresh snapshot when that is no longer possible. The tests read with
 * `drain`, which does not wait; one also parks a coroutine on the io_context to cover waking,
 * lagging and cancelling. The last test rebuilds random screens from the events alone.
 */
#include "live/live_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <string>
#include <vector>

#include "live/screen_patch.h"
#include "test_support/run_task.h"

namespace dz::live {
namespace {

using namespace std::chrono_literals;

// The static null value lets a missing key be returned by reference too. Otherwise the result
// points into the event, which must stay alive while it is used.
const json::Value& field(const LiveEventPtr& e, const std::string& key) {
  static const json::Value missing;
  const json::Value::Object* o = e->data.as_object();
  if (!o) return missing;
  auto it = o->find(key);
  return it == o->end() ? missing : it->second;
}
// "<missing>" sets an absent or non-string member apart from one that is really empty.
std::string str(const LiveEventPtr& e, const std::string& key) {
  const std::string* s = field(e, key).as_string();
  return s ? *s : "<missing>";
}
// Gives the largest 64-bit value when the member is absent or not a number, so that it cannot pass
// for an expected small cursor or revision.
std::uint64_t num(const LiveEventPtr& e, const std::string& key) {
  const json::Value::Number* n = field(e, key).as_number();
  return n ? std::stoull(n->text) : ~0ull;
}
std::string json_of(const LiveEventPtr& e) {
  std::string out;
  json::Writer w(out);
  w.value(e->data);
  return out;
}

// Everything a subscriber can read right now without waiting.
std::vector<LiveEventPtr> drain(LiveSubscription& sub) {
  std::vector<LiveEventPtr> out;
  while (std::optional<LiveRecv> r = try_next_live_event(sub)) {
    // A lag notice ends the loop and is used up with it, so a caller sees it only as a short list.
    if (r->kind != LiveRecv::Kind::Event) break;
    out.push_back(r->event);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so cursors and session names do not carry
// over.
class LiveHubTest : public ::testing::Test {
 protected:
  boost::asio::io_context ioc_;
  LiveHub hub_;
};

TEST_F(LiveHubTest, FirstScreenIsASnapshotThenPatchesAndStatus) {
  auto sub = hub_.subscribe_live("s", std::nullopt);
  ASSERT_TRUE(sub.ok());
  // Not running at first: a snapshot with running false and no status event.
  ASSERT_TRUE(hub_.update_live_screen("s", "abc", false).ok());
  ASSERT_TRUE(hub_.update_live_screen("s", "abc", false).ok());  // unchanged: nothing
  ASSERT_TRUE(hub_.update_live_screen("s", "abc", true).ok());   // only the status
  // The common start "ab" and end "c" leave one inserted unit, which gives start 2, deleteCount 0,
  // insert "X" and a new length of 4.
  ASSERT_TRUE(hub_.update_live_screen("s", "abXc", true).ok());

  std::vector<LiveEventPtr> ev = drain(*sub);
  ASSERT_EQ(ev.size(), 4u);
  // The fresh snapshot of an empty session.
  EXPECT_EQ(ev[0]->type, kScreenSnapshot);
  EXPECT_EQ(json_of(ev[0]), R"({"cursor":0,"revision":0,"running":false,"screen":"","session":"s"})");
  EXPECT_EQ(ev[1]->type, kScreenSnapshot);
  EXPECT_EQ(ev[1]->cursor, 1u);
  EXPECT_EQ(json_of(ev[1]), R"({"cursor":1,"revision":1,"running":false,"screen":"abc","session":"s"})");
  EXPECT_EQ(ev[2]->type, kSessionStatus);
  EXPECT_EQ(json_of(ev[2]), R"({"reason":"detected","running":true,"session":"s"})");
  EXPECT_EQ(ev[3]->type, kScreenPatch);
  // The status event took cursor 2 but changed no screen, so the patch has cursor 3 while its
  // revision is only 2.
  EXPECT_EQ(ev[3]->cursor, 3u);
  EXPECT_EQ(json_of(ev[3]),
            R"({"baseRevision":1,"deleteCount":0,"insert":"X","revision":2,"running":true,)"
            R"("screenLength":4,"session":"s","start":2})");

  ASSERT_TRUE(hub_.update_live_screen("s", "abXc", false).ok());
  ev = drain(*sub);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(str(ev[0], "reason"), "stopped");
}

TEST_F(LiveHubTest, ReplayFromACursor) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hub_.update_live_screen("s", "screen " + std::to_string(i), true).ok());
  // Cursor is now 10.
  {
    // A subscriber that already has the newest cursor gets no snapshot either, since it has
    // nothing to catch up on.
    auto sub = hub_.subscribe_live("s", 10);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub->pending_replay(), 0u);
  }
  {
    auto sub = hub_.subscribe_live("s", 7);
    ASSERT_TRUE(sub.ok());
    std::vector<LiveEventPtr> ev = drain(*sub);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->cursor, 8u);
    EXPECT_EQ(ev[2]->cursor, 10u);
    EXPECT_EQ(ev[2]->type, kScreenPatch);
  }
  // Push the ring past its 256 events: an old cursor gets a fresh snapshot.
  for (int i = 10; i < 300; ++i) ASSERT_TRUE(hub_.update_live_screen("s", "screen " + std::to_string(i), true).ok());
  // Three starting points that cannot be replayed: a cursor pushed out of the ring, none at all,
  // and one beyond the newest.
  for (std::optional<std::uint64_t> after : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>(),
                                              std::optional<std::uint64_t>(100000)}) {
    auto sub = hub_.subscribe_live("s", after);
    ASSERT_TRUE(sub.ok());
    std::vector<LiveEventPtr> ev = drain(*sub);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->type, kScreenSnapshot);
    EXPECT_EQ(ev[0]->cursor, 300u);
    EXPECT_EQ(num(ev[0], "cursor"), 300u);
    EXPECT_EQ(num(ev[0], "revision"), 300u);
    EXPECT_EQ(str(ev[0], "screen"), "screen 299");
  }
  // The oldest cursor still in the ring (45) is replayable from 44.
  auto sub = hub_.subscribe_live("s", 44);
  ASSERT_TRUE(sub.ok());
  // Cursors 45 to 300 are exactly the 256 events the ring holds, so 44 is the oldest cursor that
  // needs no snapshot.
  EXPECT_EQ(sub->pending_replay(), 256u);
}

TEST_F(LiveHubTest, AtMostEightViewersPerSession) {
  // Holding the subscriptions in the vector keeps their places taken; a subscription that is
  // destroyed gives its place back, as `pop_back` shows below.
  std::vector<LiveSubscription> subs;
  for (int i = 0; i < 8; ++i) {
    auto s = hub_.subscribe_live("s", std::nullopt);
    ASSERT_TRUE(s.ok());
    subs.push_back(std::move(*s));
  }
  auto ninth = hub_.subscribe_live("s", std::nullopt);
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().kind, LiveSubscribeError::Kind::TooManyClients);
  EXPECT_EQ(ninth.error().display(), "too many live clients are already connected to this session");
  EXPECT_EQ(ninth.error().code(), "too_many_live_clients");
  EXPECT_EQ(ninth.error().debug(), "TooManyClients");
  const LiveSubscribeError unavailable{LiveSubscribeError::Kind::StateUnavailable};
  EXPECT_EQ(unavailable.code(), "live_state_failed");
  EXPECT_EQ(unavailable.debug(), "StateUnavailable");
  // Another session has its own eight.
  EXPECT_TRUE(hub_.subscribe_live("other", std::nullopt).ok());
  subs.pop_back();
  EXPECT_TRUE(hub_.subscribe_live("s", std::nullopt).ok());
}

TEST_F(LiveHubTest, InteractionEventsCarryTheSession) {
  auto added = hub_.publish_live_interaction(
      "s", std::string(kInteractionInput), json::Value::object({{"text", json::Value::string("ls")}}));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(json_of(*added), R"({"session":"s","text":"ls"})");
  EXPECT_EQ((*added)->cursor, 1u);
  // A session member already in the payload wins over the name passed to the call.
  auto kept = hub_.publish_live_interaction(
      "s", std::string(kInteractionKey), json::Value::object({{"session", json::Value::string("mine")}}));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(str(*kept, "session"), "mine");
  EXPECT_EQ((*kept)->cursor, 2u);
  // Interaction events share the cursor sequence with screens.
  ASSERT_TRUE(hub_.update_live_screen("s", "x", true).ok());
  auto sub = hub_.subscribe_live("s", 2);
  ASSERT_TRUE(sub.ok());
  std::vector<LiveEventPtr> ev = drain(*sub);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->cursor, 3u);
  EXPECT_EQ(num(ev[0], "cursor"), 3u);
}

TEST_F(LiveHubTest, PruneKeepsWhatIsStillInUse) {
  ASSERT_TRUE(hub_.update_live_screen("kept", "a", false).ok());
  ASSERT_TRUE(hub_.update_live_screen("watched", "a", false).ok());
  ASSERT_TRUE(hub_.update_live_screen("running", "a", true).ok());
  ASSERT_TRUE(hub_.update_live_screen("gone", "a", false).ok());
  ASSERT_TRUE(hub_.publish_live_interaction("gone-too", "interaction.key", json::Value::object({})).ok());
  auto sub = hub_.subscribe_live("watched", std::nullopt);
  ASSERT_TRUE(sub.ok());

  // "kept" stays because it is listed, "watched" because `sub` is connected, and "running" because
  // its last update said so. The two others go, leaving three.
  auto removed = hub_.prune_live_sessions({"kept"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(hub_.session_count(), 3u);

  // A pruned name starts again from cursor 0 and revision 0.
  auto fresh = hub_.subscribe_live("gone", std::nullopt);
  ASSERT_TRUE(fresh.ok());
  std::vector<LiveEventPtr> ev = drain(*fresh);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->cursor, 0u);
  EXPECT_EQ(str(ev[0], "screen"), "");
}

TEST_F(LiveHubTest, WaitingSubscriberWakesAndLagsAndCancels) {
  auto sub = hub_.subscribe_live("s", std::nullopt);
  ASSERT_TRUE(sub.ok());
  // Without this the wait below would return the initial snapshot at once instead of parking.
  ASSERT_EQ(drain(*sub).size(), 1u);  // the initial snapshot

  // A subscriber parked in next_live_event wakes when a screen arrives from
  // another thread.
  LiveRecv got = test::run_task(ioc_, [&]() -> Task<LiveRecv> {
    std::thread feeder([this] {
      std::this_thread::sleep_for(20ms);
      (void)hub_.update_live_screen("s", "hello", true);
    });
    LiveRecv r = co_await next_live_event(*sub);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    feeder.join();
    co_return r;
  }());
  ASSERT_EQ(got.kind, LiveRecv::Kind::Event);
  EXPECT_EQ(str(got.event, "screen"), "hello");

  // More than 512 events unread: the subscriber is told how many it lost
  // and continues with the oldest still held.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(hub_.update_live_screen("s", std::to_string(i), true).ok());
  got = test::run_task(ioc_, next_live_event(*sub));
  ASSERT_EQ(got.kind, LiveRecv::Kind::Lagged);
  // The 600 updates got cursors 2 to 601; the newest 512 start at 90, so 2 to 89 are lost, which
  // makes 88.
  EXPECT_EQ(got.skipped, 88u);
  got = test::run_task(ioc_, next_live_event(*sub));
  ASSERT_EQ(got.kind, LiveRecv::Kind::Event);
  EXPECT_EQ(got.event->cursor, 90u);  // cursor 1 snapshot + 88 lost + 1
  ASSERT_EQ(drain(*sub).size(), 511u);

  // A wait that loses a race is cancelled cleanly and the subscription
  // stays usable.
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = test::run_task(ioc_, [&]() -> Task<std::variant<LiveRecv, std::monostate>> {
    // Nothing is published meanwhile, so the sleep wins and `||` cancels the wait; index 1 of the
    // variant is the sleep.
    co_return co_await (next_live_event(*sub) || test::sleep_for(20ms));
  }());
  EXPECT_EQ(raced.index(), 1u);
  ASSERT_TRUE(hub_.update_live_screen("s", "after", true).ok());
  got = test::run_task(ioc_, next_live_event(*sub));
  ASSERT_EQ(got.kind, LiveRecv::Kind::Event);
  EXPECT_EQ(got.event->type, kScreenPatch);
}

// For random screen pairs with CJK and emoji, a viewer that applies every
// patch in UTF-16 units ends with exactly the hub's screen, and no insert
// ever carries a replacement character that the screen does not hold.
TEST_F(LiveHubTest, PatchesReproduceEveryScreen) {
  // Some of these share half of a surrogate pair in UTF-16: U+1F600, U+1F601 and U+1F44D have the
  // same high half D83D, and U+1F600 and U+10600 the same low half DE00. A diff that compares
  // single units would cut such pairs in two and send broken characters.
  const std::vector<std::string> alphabet = {
      "a", "b", " ", "\n", "─", "你", "好", "\U0001F600", "\U0001F601", "\U0001F44D", "\U00010600", "é",
  };
  // The fixed seed repeats the same screens from run to run with one standard library; the
  // distribution below may give other lengths with another.
  std::mt19937 rng(20240601);
  using Tokens = std::vector<std::string>;
  auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
  auto random_tokens = [&](std::size_t max_len) {
    Tokens t(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
    for (std::string& c : t) c = pick();
    return t;
  };
  // Small edits (the common case on a terminal) and now and then a new screen.
  auto mutate = [&](Tokens t) {
    if (rng() % 5 == 0) return random_tokens(40);
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      // May equal the size, which is valid for inserting at the end; erasing and replacing skip
      // that position.
      const std::size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0: t.insert(t.begin() + at, pick()); break;
        case 1: if (at < t.size()) t.erase(t.begin() + at); break;
        case 2: if (at < t.size()) t[at] = pick(); break;
      }
    }
    return t;
  };
  auto join = [](const Tokens& t) {
    std::string s;
    for (const std::string& c : t) s += c;
    return s;
  };

  for (int round = 0; round < 200; ++round) {
    const std::string session = "p" + std::to_string(round);
    // Cursor 0 is already the newest of an unused session, so no empty snapshot comes first and
    // the drain begins with the first screen sent.
    auto sub = hub_.subscribe_live(session, 0);
    ASSERT_TRUE(sub.ok());
    Tokens tokens = random_tokens(40);
    std::string screen = join(tokens);
    ASSERT_TRUE(hub_.update_live_screen(session, screen, true).ok());
    // At most 21 updates go unread here, far below the 512 beyond which a viewer loses events.
    for (int step = 0; step < 20; ++step) {
      tokens = mutate(std::move(tokens));
      screen = join(tokens);
      ASSERT_TRUE(hub_.update_live_screen(session, screen, true).ok());
    }
    std::u16string view;
    std::uint64_t revision = 0;
    for (const LiveEventPtr& e : drain(*sub)) {
      if (e->type == kScreenSnapshot) {
        view = utf8_to_utf16(str(e, "screen"));
        revision = num(e, "revision");
        continue;
      }
      ASSERT_EQ(e->type, kScreenPatch);
      // A patch fits only the revision it was made from, so a lost or reordered one stops the test
      // here.
      ASSERT_EQ(num(e, "baseRevision"), revision);
      const std::string insert = str(e, "insert");
      ASSERT_EQ(insert.find("\xEF\xBF\xBD"), std::string::npos) << json_of(e);
      // Offsets and counts are in UTF-16 units, so an emoji counts as 2 and "你" as 1; that is why
      // the view is kept as UTF-16.
      const std::size_t start = num(e, "start"), del = num(e, "deleteCount");
      ASSERT_LE(start + del, view.size());
      view = view.substr(0, start) + utf8_to_utf16(insert) + view.substr(start + del);
      ASSERT_EQ(view.size(), num(e, "screenLength"));
      revision = num(e, "revision");
    }
    ASSERT_EQ(utf16_to_utf8(view), screen) << "round " << round;
  }
}

}  // namespace
}  // namespace dz::live
