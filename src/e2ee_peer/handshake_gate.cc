#include "e2ee_peer/handshake_gate.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/token_bucket.h"

namespace dz {

namespace {
// The gate's unfinished handshakes all share one list.
constexpr std::string_view kAllConnections = "";
// The least the next in line waits for the refill. Woken for every token
// (a third of a millisecond apart at 3,000 a second), it paid a timer, a
// claim and, for each turn granted alone, a pool thread's wake-up to
// compute its message 2 on an idle queue; tokens gathered for 2 ms are
// granted together and their computations run back to back on one wake-up
// (2,048 senders waiting for their answers: 1.25 processors down to 1.15
// in five paired runs). 2 ms is nothing against the 0.3 s between a turn's
// due time and its longest wait.
constexpr HandshakeGate::Clock::duration kGrantBatch = std::chrono::milliseconds(2);
}  // namespace

// The waiting turns counted by their due time, to the millisecond, for
// the rate they need. Walking the queue itself for it (a list node, a
// shared pointer and a turn for each) missed the cache three times a turn:
// with 2,048 turns waiting some 0.4 ms under the gate's lock, 100 times a
// second, and a twentieth of the door's loop. A turn is due at most
// `queue_wait` after now (it came at or before now), so that span's
// milliseconds are a ring of counts; those whose millisecond has come are
// counted apart (`overdue_`), and any of them asks for the most.
class DueCounts {
 public:
  using Clock = HandshakeGate::Clock;

  explicit DueCounts(Clock::duration queue_wait)
      : bins_(static_cast<std::size_t>(std::chrono::ceil<std::chrono::milliseconds>(queue_wait).count()) + 2, 0) {}

  void add(Clock::time_point due, Clock::time_point now) {
    advance(millisecond(now));
    const std::int64_t ms = millisecond(due);
    if (ms < base_) {
      ++overdue_;
    } else {
      // Within the ring: due ≤ now + queue_wait, and base_ is now's.
      ++bins_[index(ms)];
    }
  }

  void remove(Clock::time_point due) {
    const std::int64_t ms = millisecond(due);
    if (ms < base_) {
      --overdue_;
    } else {
      --bins_[index(ms)];
    }
  }

  // The largest k / left over the turns in due order, within [least, most].
  double needed(Clock::time_point now, double least, double most) {
    advance(millisecond(now));
    if (overdue_ > 0) return most;
    double rate = least;
    std::size_t k = 0;
    const auto n = static_cast<std::int64_t>(bins_.size());
    for (std::int64_t ms = base_; ms < base_ + n; ++ms) {
      const std::uint32_t c = bins_[index(ms)];
      if (c == 0) continue;
      k += c;
      // The millisecond's start: a turn's wait is read at most 1 ms short,
      // which only errs towards serving it sooner.
      const double left = std::chrono::duration<double>(Clock::time_point(std::chrono::milliseconds(ms)) - now).count();
      if (left <= 0) return most;
      rate = std::max(rate, static_cast<double>(k) / left);
      if (rate >= most) return most;
    }
    return rate;
  }

 private:
  static std::int64_t millisecond(Clock::time_point t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::size_t index(std::int64_t ms) const { return static_cast<std::size_t>(ms) % bins_.size(); }

  // The milliseconds before `now_ms` are overdue: their counts leave the
  // ring.
  void advance(std::int64_t now_ms) {
    if (now_ms <= base_) return;
    const auto n = static_cast<std::int64_t>(bins_.size());
    for (std::int64_t ms = base_; ms < std::min(now_ms, base_ + n); ++ms) {
      overdue_ += bins_[index(ms)];
      bins_[index(ms)] = 0;
    }
    base_ = now_ms;
  }

  std::vector<std::uint32_t> bins_;
  // The first millisecond the ring counts; those before it are overdue_.
  std::int64_t base_ = millisecond(Clock::now());
  std::size_t overdue_ = 0;
};

struct HandshakeGate::Turn {
  std::function<void()> wake;
  Clock::time_point lapses;
  // When it should have its turn: HandshakeGateOptions::queue_wait after
  // it came.
  Clock::time_point due;
  // Guarded by the bucket's mutex.
  bool granted = false;
  bool queued = false;
  std::list<std::shared_ptr<Turn>>::iterator at;
};

struct HandshakeGate::Bucket {
  explicit Bucket(const HandshakeGateOptions& o)
      : max_wait(std::chrono::duration_cast<Clock::duration>(o.max_wait)),
        queue_wait(std::chrono::duration_cast<Clock::duration>(o.queue_wait)),
        newest_first(o.newest_first),
        most_per_second(o.per_second),
        least_per_second(newest_first ? o.per_second : std::min(o.least_per_second, o.per_second)),
        rate(least_per_second),
        tokens(rate, o.burst, Clock::now()),
        due(std::chrono::duration_cast<Clock::duration>(o.queue_wait)) {}

  // The rate that gives every waiting turn its turn by its due time, in
  // the order they came (HandshakeGateOptions::least_per_second): the k-th
  // in line needs k turns within what is left until it is due, so the rate
  // is the largest k / left over the queue, and a turn already due asks
  // for the most. Read from the queue's due times counted by the
  // millisecond (`due`) at most every kRepace; in between, a newcomer
  // raises the rate by its own need (`pace_newcomer`: it is last, the
  // others' needs are unchanged), and turns served or gone only lower what
  // the rest need. Newest first has no order of due times to keep, and
  // runs at the most.
  void pace(Clock::time_point now) {
    if (now - paced_at < kRepace) return;
    paced_at = now;
    set_rate(newest_first ? least_per_second : due.needed(now, least_per_second, most_per_second), now);
  }

  // After a turn joined the queue's end.
  void pace_newcomer(Clock::time_point now) {
    const double left = std::chrono::duration<double>(queue.back()->due - now).count();
    set_rate(left > 0 ? std::max(rate, static_cast<double>(queue.size()) / left) : most_per_second, now);
  }

  void set_rate(double needed, Clock::time_point now) {
    const double r = std::clamp(needed, least_per_second, most_per_second);
    if (r == rate) return;
    rate = r;
    tokens.set_rate(r, now);
  }

  // The turn to be served next, or null.
  Turn* next() const {
    if (queue.empty()) return nullptr;
    return newest_first ? queue.back().get() : queue.front().get();
  }

  void unqueue(Turn& t) {
    if (!t.queued) return;
    due.remove(t.due);
    queue.erase(t.at);
    t.queued = false;
    if (watching == &t) watching = nullptr;
  }

  // Grants what the budget holds now, next first; the turns to wake.
  void serve(Clock::time_point now, std::vector<std::shared_ptr<Turn>>& woken) {
    pace(now);
    while (!queue.empty() && tokens.try_take(now)) {
      std::shared_ptr<Turn> t = newest_first ? queue.back() : queue.front();
      unqueue(*t);
      t->granted = true;
      woken.push_back(std::move(t));
    }
  }

  // The next to be served must watch the refill: woken once when it
  // becomes next, so its own claim learns when the next token comes.
  void hand_watch(std::vector<std::shared_ptr<Turn>>& woken) {
    Turn* n = next();
    if (n == watching) return;
    watching = n;
    if (n) woken.push_back(*n->at);
  }

  // How stale the rate may grow between looks over the whole queue: far
  // less than the room between `queue_wait` and `max_wait` (0.3 s).
  static constexpr Clock::duration kRepace = std::chrono::milliseconds(10);

  const Clock::duration max_wait;
  const Clock::duration queue_wait;
  const bool newest_first;
  const double most_per_second;
  const double least_per_second;
  std::mutex mu;
  double rate;
  Clock::time_point paced_at{};
  TokenBucket tokens;
  // Waiting turns, oldest first.
  std::list<std::shared_ptr<Turn>> queue;
  // Their due times.
  DueCounts due;
  // The turn told to watch the refill (it was next when told).
  Turn* watching = nullptr;
};

namespace {
void wake_all(const std::vector<std::shared_ptr<HandshakeGate::Turn>>& woken, const HandshakeGate::Turn* caller) {
  for (const auto& t : woken) {
    if (t.get() != caller && t->wake) t->wake();
  }
}
}  // namespace

HandshakeGate::HandshakeGate(HandshakeGateOptions options)
    : places_(options.max_unfinished),
      turn_places_(options.max_waiting),
      bucket_(std::make_unique<Bucket>(options)) {}
HandshakeGate::~HandshakeGate() = default;

EvictingPlace HandshakeGate::enter(std::function<void()> on_evicted) {
  return places_.enter(kAllConnections, std::move(on_evicted));
}

EvictingPlace HandshakeGate::enter_waiting(std::function<void()> on_evicted) {
  return turn_places_.enter(kAllConnections, std::move(on_evicted));
}

std::shared_ptr<HandshakeGate::Turn> HandshakeGate::queue_turn(std::function<void()> on_wake) {
  auto turn = std::make_shared<Turn>();
  turn->wake = std::move(on_wake);
  const Clock::time_point now = Clock::now();
  turn->lapses = now + bucket_->max_wait;
  turn->due = now + bucket_->queue_wait;
  Bucket& b = *bucket_;
  std::vector<std::shared_ptr<Turn>> woken;
  {
    std::lock_guard lock(b.mu);
    b.pace(now);
    if (b.queue.empty() && b.tokens.try_take(now)) {
      turn->granted = true;
      return turn;
    }
    b.queue.push_back(turn);
    b.due.add(turn->due, now);
    turn->queued = true;
    turn->at = std::prev(b.queue.end());
    b.pace_newcomer(now);
    b.hand_watch(woken);
  }
  wake_all(woken, turn.get());
  return turn;
}

HandshakeGate::Claim HandshakeGate::claim(Turn& turn) {
  Bucket& b = *bucket_;
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Turn>> woken;
  Claim claim{Claim::Kind::Wait, turn.lapses};
  {
    std::lock_guard lock(b.mu);
    b.serve(now, woken);
    if (turn.granted) {
      claim.kind = Claim::Kind::Granted;
    } else if (now >= turn.lapses) {
      b.unqueue(turn);
      claim.kind = Claim::Kind::Lapsed;
    }
    b.hand_watch(woken);
    if (claim.kind == Claim::Kind::Wait && b.next() == &turn) {
      // Next in line: looks again when the refill brings a token, or a
      // batch of them (kGrantBatch).
      claim.until = std::min(turn.lapses, now + std::max(b.tokens.until_next(now), kGrantBatch));
    }
  }
  wake_all(woken, &turn);
  return claim;
}

void HandshakeGate::leave(Turn& turn) {
  Bucket& b = *bucket_;
  std::vector<std::shared_ptr<Turn>> woken;
  {
    std::lock_guard lock(b.mu);
    if (turn.granted) {
      turn.granted = false;
      b.tokens.give_back();
    }
    b.unqueue(turn);
    b.serve(Clock::now(), woken);
    b.hand_watch(woken);
  }
  wake_all(woken, &turn);
}

std::optional<HandshakeGate::Clock::duration> HandshakeGate::take_computation() {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  const Clock::time_point now = Clock::now();
  b.pace(now);
  return b.tokens.take_within(now, b.max_wait);
}

void HandshakeGate::give_back_computation() {
  Bucket& b = *bucket_;
  std::vector<std::shared_ptr<Turn>> woken;
  {
    std::lock_guard lock(b.mu);
    b.tokens.give_back();
    // As a turn given back: the next in line has it at once.
    b.serve(Clock::now(), woken);
    b.hand_watch(woken);
  }
  wake_all(woken, nullptr);
}

std::size_t HandshakeGate::unfinished() const { return places_.held(); }

std::size_t HandshakeGate::waiting_evicted() const { return turn_places_.evicted(); }

std::size_t HandshakeGate::waiting() const {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  return b.queue.size();
}

}  // namespace dz
