#include "e2ee_peer/handshake_gate.h"

#include <algorithm>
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
        tokens(rate, o.burst, Clock::now()) {}

  // The rate that gives every waiting turn its turn by its due time, in
  // the order they came (HandshakeGateOptions::least_per_second): the k-th
  // in line needs k turns within what is left until it is due, so the rate
  // is the largest k / left over the queue, and a turn already due asks
  // for the most. Read over the whole queue at most every kRepace; in
  // between, a newcomer raises the rate by its own need (`pace_newcomer`:
  // it is last, the others' needs are unchanged), and turns served or gone
  // only lower what the rest need. Newest first has no order of due times
  // to keep, and runs at the most.
  void pace(Clock::time_point now) {
    if (now - paced_at < kRepace) return;
    paced_at = now;
    double needed = least_per_second;
    if (!newest_first) {
      std::size_t k = 0;
      for (const auto& t : queue) {
        ++k;
        const double left = std::chrono::duration<double>(t->due - now).count();
        needed = left > 0 ? std::max(needed, static_cast<double>(k) / left) : most_per_second;
        if (needed >= most_per_second) break;
      }
    }
    set_rate(needed, now);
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
  // less than the room between `queue_wait` and `max_wait` (0.3 s), and a
  // look over the largest queue (2,560 turns) at most 100 times a second.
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
  std::lock_guard lock(b.mu);
  b.tokens.give_back();
}

std::size_t HandshakeGate::unfinished() const { return places_.held(); }

std::size_t HandshakeGate::waiting_evicted() const { return turn_places_.evicted(); }

std::size_t HandshakeGate::waiting() const {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  return b.queue.size();
}

}  // namespace dz
