/*
 * Keeps a cursor-numbered stream of terminal events for each named session and serves it to a
 * bounded number of viewers. A screen capture is compared with the last one and becomes a
 * snapshot, a status event, a patch, or nothing; published events join the same stream. Each event
 * enters the session's replay ring and its broadcast channel under the session lock. A
 * subscription takes a client slot, then reads its replay to the end before it turns to the
 * channel. The hub lock guards the name map, the session lock the stream state. Sessions appear on
 * first use of a name and stay until pruned.
 */
#include "live/live_hub.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "events/broadcast_channel.h"
#include "live/screen_patch.h"

namespace dz::live {

using LiveReceiver = BroadcastReceiver<LiveEventPtr>;

namespace {

json::Value text(std::string s) { return json::Value::string(std::move(s)); }
// Passed on as decimal digits, so a large 64-bit cursor or revision is not rounded through a
// double here.
json::Value number(std::uint64_t n) { return json::Value::number(std::to_string(n)); }
json::Value flag(bool b) { return json::Value::boolean(b); }

}  // namespace

// ---- Errors ------------------------------------------------------------------

std::string LiveSubscribeError::display() const {
  switch (kind) {
    case Kind::TooManyClients: return "too many live clients are already connected to this session";
    case Kind::StateUnavailable: return "live terminal state is unavailable";
  }
  // Reached only by a kind that has no case above; the result is then empty text.
  return {};
}

std::string LiveSubscribeError::debug() const {
  switch (kind) {
    case Kind::TooManyClients: return "TooManyClients";
    case Kind::StateUnavailable: return "StateUnavailable";
  }
  return {};
}

std::string_view LiveSubscribeError::code() const {
  switch (kind) {
    case Kind::TooManyClients: return "too_many_live_clients";
    case Kind::StateUnavailable: return "live_state_failed";
  }
  return {};
}

// ---- Session -----------------------------------------------------------------

class LiveSession {
 public:
  // The channel keeps no replay of its own: the session's replay ring is
  // what a joining viewer gets, cut at the cursor it asks for.
  explicit LiveSession(std::string name) : name_(std::move(name)), sender_(kLiveBroadcastCapacity, 0) {}

  const std::string& name() const { return name_; }

  struct State {
    bool has_screen = false;
    std::string screen;
    // The same screen in UTF-16, kept so that each update converts only the
    // new capture.
    std::u16string screen_units;
    // 0 until the first screen arrives, which gets revision 1; after that it rises by one for each
    // changed screen, while status and published events leave it alone.
    std::uint64_t revision = 0;
    bool running = false;
    // Cursor of the newest event, 0 before the first one. It counts events of every type, so it
    // usually runs ahead of the revision.
    std::uint64_t cursor = 0;
    std::deque<LiveEventPtr> replay;
  };

  // Caller holds mu_. Appending and broadcasting under the state lock keeps
  // every subscriber's view in cursor order.
  LiveEventPtr append_locked(std::string type, json::Value data) {
    State& s = state_;
    ++s.cursor;
    auto event = std::make_shared<const LiveEvent>(LiveEvent{std::move(type), std::move(data), s.cursor});
    s.replay.push_back(event);
    while (s.replay.size() > kLiveReplayEvents) s.replay.pop_front();
    sender_.send(event);
    return event;
  }

  // Caller holds mu_. The cursor is a parameter because the two callers differ: update passes the
  // one the event is about to receive, join the one already reached.
  json::Value snapshot_data_locked(std::uint64_t cursor) const {
    const State& s = state_;
    json::Value::Object data{
        {"session", text(name_)},     {"revision", number(s.revision)}, {"screen", text(s.screen)},
        {"running", flag(s.running)}, {"cursor", number(cursor)},
    };
    return json::Value::object(std::move(data));
  }

  // Turns one capture into at most two events under a single lock hold, so no published event can
  // fall between a status change and the patch that belongs to it.
  void update(std::string screen, bool running) {
    std::lock_guard lk(mu_);
    State& s = state_;
    // The first capture has nothing to be compared with, so it goes out whole. It also carries the
    // running flag, which is why no separate status event follows.
    if (!s.has_screen) {
      s.has_screen = true;
      s.revision = 1;
      s.screen_units = utf8_to_utf16(screen);
      s.screen = std::move(screen);
      s.running = running;
      // The snapshot carries its own cursor, the one it is about to get.
      append_locked(std::string(kScreenSnapshot), snapshot_data_locked(s.cursor + 1));
      return;
    }
    // Sent before the patch, so with the cursor at 7 a capture that changes both gives status 8
    // and patch 9.
    if (running != s.running) {
      s.running = running;
      json::Value::Object data{
          {"session", text(name_)},
          {"running", flag(running)},
          {"reason", text(running ? "detected" : "stopped")},
      };
      append_locked(std::string(kSessionStatus), json::Value::object(std::move(data)));
    }
    // Must come after the status check: a session that starts or stops with an unchanged screen
    // still has to report it. Returning here also spares the UTF-16 conversion.
    if (screen == s.screen) return;

    std::u16string units = utf8_to_utf16(screen);
    ScreenPatch patch = compute_screen_patch(s.screen_units, units);
    // The patch only fits the screen it was computed from, so it names both ends: a change from
    // revision 4 carries baseRevision 4 and revision 5.
    const std::uint64_t base = s.revision;
    s.revision = base + 1;
    s.screen = std::move(screen);
    s.screen_units = std::move(units);
    json::Value::Object data{
        {"session", text(name_)},
        {"baseRevision", number(base)},
        {"revision", number(s.revision)},
        {"start", number(patch.start)},
        {"deleteCount", number(patch.delete_count)},
        {"insert", text(std::move(patch.insert))},
        {"screenLength", number(patch.screen_length)},
        {"running", flag(s.running)},
    };
    append_locked(std::string(kScreenPatch), json::Value::object(std::move(data)));
  }

  // Takes a client slot unless all are in use.
  bool try_acquire_client() {
    // A failed exchange reloads n, so the limit is tested again on each attempt and two callers
    // racing for the last slot cannot both get it.
    std::uint32_t n = clients_.load();
    do {
      if (n >= kMaxLiveClients) return false;
    } while (!clients_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void release_client() { clients_.fetch_sub(1); }
  std::uint32_t clients() const { return clients_.load(); }

  // The receiver is made before the state is read, so nothing appended after
  // the replay point can be missed.
  std::pair<LiveReceiver, std::deque<LiveEventPtr>> join(std::optional<std::uint64_t> after) {
    LiveReceiver rx = sender_.subscribe();
    std::lock_guard lk(mu_);
    const State& s = state_;
    std::deque<LiveEventPtr> replay;
    // The viewer already has the newest event, so it needs neither replay nor snapshot and goes
    // straight to the channel.
    if (after && *after == s.cursor) return {std::move(rx), std::move(replay)};
    if (after) {
      for (const LiveEventPtr& e : s.replay) {
        if (e->cursor > *after) replay.push_back(e);
      }
      // The replay is used only if it continues without a gap. With cursors 3 to 9 in the ring,
      // after = 5 gives 6 to 9; after = 1 would need 2, which is gone, so a snapshot is made
      // instead. A cursor beyond the newest event finds nothing and also ends in a snapshot.
      if (!replay.empty() && replay.front()->cursor == *after + 1) return {std::move(rx), std::move(replay)};
      replay.clear();
    }
    // Neither appended nor broadcast: it is this viewer's starting point.
    replay.push_back(std::make_shared<const LiveEvent>(
        LiveEvent{std::string(kScreenSnapshot), snapshot_data_locked(s.cursor), s.cursor}));
    return {std::move(rx), std::move(replay)};
  }

  LiveEventPtr publish(std::string type, json::Value data) {
    std::lock_guard lk(mu_);
    return append_locked(std::move(type), std::move(data));
  }

  bool running() {
    std::lock_guard lk(mu_);
    return state_.running;
  }

 private:
  const std::string name_;
  BroadcastSender<LiveEventPtr> sender_;
  std::atomic<std::uint32_t> clients_{0};
  std::mutex mu_;
  State state_;
};

// ---- Subscription --------------------------------------------------------------

struct LiveSubscription::Impl {
  Impl(std::shared_ptr<LiveSession> s, LiveReceiver r, std::deque<LiveEventPtr> rep)
      : session(std::move(s)), rx(std::move(r)), replay(std::move(rep)) {}
  // Gives back the slot that subscribe_live took, so an Impl may only be built after a successful
  // try_acquire_client.
  ~Impl() { session->release_client(); }

  std::shared_ptr<LiveSession> session;
  LiveReceiver rx;
  std::deque<LiveEventPtr> replay;
};

LiveSubscription::LiveSubscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LiveSubscription::LiveSubscription(LiveSubscription&&) noexcept = default;
// Assigning over an active subscription destroys its old Impl and so frees that client slot.
LiveSubscription& LiveSubscription::operator=(LiveSubscription&&) noexcept = default;
LiveSubscription::~LiveSubscription() = default;

// A moved-from subscription has no Impl and counts as having nothing pending.
std::size_t LiveSubscription::pending_replay() const { return impl_ ? impl_->replay.size() : 0; }

namespace {

// A cancelled wait reads as the end of the stream: its viewer is going.
LiveRecv live_recv_of(Result<LiveEventPtr, RecvError> got) {
  if (got) return LiveRecv{LiveRecv::Kind::Event, 0, std::move(*got)};
  if (got.error().kind == RecvError::Kind::Lagged) return LiveRecv{LiveRecv::Kind::Lagged, got.error().skipped, nullptr};
  return LiveRecv{LiveRecv::Kind::Closed, 0, nullptr};
}

}  // namespace

// Replay events come first because they precede what the channel delivers. The subscription must
// not be moved-from; impl_ is used unchecked.
std::optional<LiveRecv> try_next_live_event(LiveSubscription& sub) {
  LiveSubscription::Impl& impl = *sub.impl_;
  if (!impl.replay.empty()) {
    LiveEventPtr e = std::move(impl.replay.front());
    impl.replay.pop_front();
    return LiveRecv{LiveRecv::Kind::Event, 0, std::move(e)};
  }
  std::optional<Result<LiveEventPtr, RecvError>> got = impl.rx.try_recv();
  if (!got) return std::nullopt;
  return live_recv_of(std::move(*got));
}

// Suspends only when neither replay nor channel has something ready. The coroutine keeps a
// reference, so the subscription must outlive it and stay in place until it finishes.
Task<LiveRecv> next_live_event(LiveSubscription& sub) {
  std::optional<LiveRecv> ready = try_next_live_event(sub);
  if (ready) co_return std::move(*ready);
  Result<LiveEventPtr, RecvError> got = co_await sub.impl_->rx.recv();
  co_return live_recv_of(std::move(got));
}

// ---- Hub -----------------------------------------------------------------------

struct LiveHub::Impl {
  // Guards the map alone; screen and event work runs under each session's own lock. Pruning takes
  // a session lock while holding this one, so code holding a session lock must not take this one.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> sessions;

  // Finds or creates the session under one lock hold, so two first users of a name share one
  // object. The returned pointer is a copy, which keeps the session from being pruned while in
  // use.
  std::shared_ptr<LiveSession> entry(std::string_view name) {
    std::lock_guard lk(mu);
    auto it = sessions.find(name);
    if (it != sessions.end()) return it->second;
    auto s = std::make_shared<LiveSession>(std::string(name));
    sessions.emplace(std::string(name), s);
    return s;
  }
};

LiveHub::LiveHub() : impl_(std::make_shared<Impl>()) {}

Result<void, LiveSubscribeError> LiveHub::update_live_screen(std::string_view session, std::string screen,
                                                             bool running) {
  impl_->entry(session)->update(std::move(screen), running);
  return {};
}

Result<LiveSubscription, LiveSubscribeError> LiveHub::subscribe_live(std::string_view session,
                                                                     std::optional<std::uint64_t> after) {
  std::shared_ptr<LiveSession> s = impl_->entry(session);
  // The slot is taken before joining, so a refused viewer costs no channel receiver and no
  // snapshot.
  if (!s->try_acquire_client()) return fail(LiveSubscribeError{LiveSubscribeError::Kind::TooManyClients});
  auto [rx, replay] = s->join(after);
  return LiveSubscription(std::make_unique<LiveSubscription::Impl>(std::move(s), std::move(rx), std::move(replay)));
}

Result<LiveEventPtr, LiveSubscribeError> LiveHub::publish_live_interaction(std::string_view session,
                                                                           std::string type,
                                                                           json::Value data) {
  std::shared_ptr<LiveSession> s = impl_->entry(session);
  if (const json::Value::Object* obj = data.as_object(); obj && !obj->contains("session")) {
    // Copied because obj points into data, which is replaced below. A "session" key supplied by
    // the caller is kept, and data that is not an object passes unchanged.
    json::Value::Object with = *obj;
    with.emplace("session", text(std::string(session)));
    data = json::Value::object(std::move(with));
  }
  return s->publish(std::move(type), std::move(data));
}

Result<std::size_t, LiveSubscribeError> LiveHub::prune_live_sessions(const std::set<std::string>& keep) {
  std::lock_guard lk(impl_->mu);
  std::size_t removed = 0;
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    // Held by reference on purpose: a copy would raise the use count to 2 and nothing would ever
    // be pruned. The count cannot rise during the check, since entry copies the pointer under the
    // same hub lock.
    const std::shared_ptr<LiveSession>& s = it->second;
    // use_count 1: only the map holds it, so no update or subscribe that
    // fetched the entry is still about to use it.
    if (!keep.contains(it->first) && s.use_count() == 1 && s->clients() == 0 && !s->running()) {
      it = impl_->sessions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t LiveHub::session_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

// Looks the name up without creating a session, so asking about an unknown one gives 0 and leaves
// the map unchanged.
std::uint32_t LiveHub::live_client_count(std::string_view session) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->sessions.find(session);
  return it == impl_->sessions.end() ? 0 : it->second->clients();
}

}  // namespace dz::live
