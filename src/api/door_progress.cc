#include "api/door_progress.h"

#include <initializer_list>

namespace dz::api {

namespace {

// How long `bytes` keep a connection up with `rate`.
std::chrono::steady_clock::duration paid_for(std::uint64_t bytes, double rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / rate));
}

}  // namespace

DoorProgress::DoorProgress(DoorProgressOptions options) : options_(options) {}

DoorProgress::Key DoorProgress::key(std::uint64_t id, const Conn& c) const {
  if (owes_nothing(c.where)) return {c.accepted, id};
  return {c.accepted + paid_for(c.bytes, options_.min_rate), id};
}

std::optional<DoorProgress::Key> DoorProgress::least_behind_queued() const {
  std::optional<Key> best;
  if (!queued_.empty()) best = *queued_.rbegin();
  if (!awaits_.empty()) {
    const Key waiting{awaits_.rbegin()->first + invitation_wait(), awaits_.rbegin()->second};
    if (!best || best->first < waiting.first) best = waiting;
  }
  return best;
}

std::optional<std::uint64_t> DoorProgress::came(std::uint64_t id, TimePoint now) {
  if (conns_.contains(id)) return std::nullopt;
  std::optional<std::uint64_t> gone;
  if (options_.budget > 0 && conns_.size() >= options_.budget) gone = take_min();
  Conn c{now, 0, Where::Waiting};
  waiting_.insert(key(id, c));
  conns_.emplace(id, c);
  return gone;
}

std::optional<std::uint64_t> DoorProgress::queued(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.where != Where::Waiting) return std::nullopt;
  waiting_.erase(key(id, it->second));
  it->second.where = Where::Queued;
  queued_.insert(key(id, it->second));
  if (queue_size() <= options_.queue) return std::nullopt;
  return take_min();
}

void DoorProgress::leave_queue_for(std::uint64_t id, Where where) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.where != Where::Queued) return;
  queued_.erase(key(id, it->second));
  it->second.where = where;
  set_of(where).insert(key(id, it->second));
}

void DoorProgress::whole(std::uint64_t id, bool upgrade) {
  leave_queue_for(id, upgrade ? Where::WholeUpgrade : Where::Whole);
}

void DoorProgress::awaits_invitation(std::uint64_t id) { leave_queue_for(id, Where::Awaits); }

bool DoorProgress::invited(std::uint64_t id, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.where != Where::Uninvited) return false;
  Conn& c = it->second;
  uninvited_.erase(key(id, c));
  // What it owes starts here: neither its wait for a place nor any silence
  // before its head was its own to make up, as it may not send its body
  // before it is invited.
  c.accepted = now - paid_for(c.bytes, options_.min_rate) + paid_for(options_.grace, options_.min_rate);
  c.where = Where::Invited;
  invited_.insert(key(id, c));
  return true;
}

std::optional<std::uint64_t> DoorProgress::next_to_place(TimePoint now, bool upgrades) const {
  // Whole requests first, in the order of their accepts, either lane.
  const Key* first_whole = whole_.empty() ? nullptr : &*whole_.begin();
  if (upgrades && !whole_upgrades_.empty() && (!first_whole || *whole_upgrades_.begin() < *first_whole)) {
    first_whole = &*whole_upgrades_.begin();
  }
  if (first_whole) return first_whole->second;
  if (queued_.empty() && awaits_.empty()) return std::nullopt;
  // Those that keep up stand at the top of the order (a head waiting to be
  // invited with its wait besides); among them the one accepted first.
  const TimePoint keeps_up_from = now - paid_for(options_.grace, options_.min_rate);
  std::optional<std::uint64_t> first;
  TimePoint first_accepted = TimePoint::max();
  const auto consider = [&](const std::set<Key>& set, TimePoint::duration allowed) {
    for (auto it = set.rbegin(); it != set.rend() && it->first + allowed >= keeps_up_from; ++it) {
      const TimePoint accepted = conns_.at(it->second).accepted;
      if (accepted < first_accepted || (accepted == first_accepted && it->second < *first)) {
        first = it->second;
        first_accepted = accepted;
      }
    }
  };
  consider(queued_, TimePoint::duration::zero());
  consider(awaits_, invitation_wait());
  if (first) return first;
  // None keeps up: the least behind.
  return least_behind_queued()->second;
}

void DoorProgress::placed(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.where == Where::Placed || it->second.where == Where::Invited) return;
  Conn& c = it->second;
  if (is_whole(c.where)) {
    erase(it);
    return;
  }
  set_of(c.where).erase(key(id, c));
  // One waiting to be invited owes nothing until it is (`invited`).
  c.where = c.where == Where::Awaits ? Where::Uninvited : Where::Placed;
  set_of(c.where).insert(key(id, c));
}

void DoorProgress::received(std::uint64_t id, std::uint64_t total) {
  auto it = conns_.find(id);
  if (it == conns_.end() || total <= it->second.bytes) return;
  auto& set = set_of(it->second.where);
  set.erase(key(id, it->second));
  it->second.bytes = total;
  set.insert(key(id, it->second));
}

void DoorProgress::left(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) erase(it);
}

std::optional<std::uint64_t> DoorProgress::take_furthest_behind() { return take_min(); }

DoorProgress::PlaceChoice DoorProgress::place_to_free(TimePoint now, bool upgrades) const {
  // Those that owe the door nothing: whole requests.
  const bool whole_waits = !whole_.empty() || (upgrades && !whole_upgrades_.empty());
  if ((placed_.empty() && invited_.empty()) || (queued_.empty() && awaits_.empty() && !whole_waits)) {
    return std::monostate{};
  }
  const auto grace = paid_for(options_.grace, options_.min_rate);
  if (!whole_waits && least_behind_queued()->first < now - grace) return std::monostate{};
  // A whole request owes the door nothing and is served in moments: any
  // holder that is behind at all gives way to it, and one invited to send
  // its body once it is behind its invitation by more than the moment its
  // client takes to answer (its standing holds the grace; see `invited`).
  // The grace is for the others, whose own head may still be coming in
  // pieces (or, asking to be invited, is allowed its wait); a whole
  // request that waited for it stood some 40-50 ms behind every door full
  // of stalled bodies (and up to 150 ms while a flood's connections
  // reopened fresh in every place).
  const auto reply = std::chrono::duration_cast<TimePoint::duration>(options_.invited_reply);
  std::optional<Key> furthest;
  const auto consider = [&](const std::set<Key>& set, TimePoint::duration shift) {
    if (set.empty()) return;
    const Key k{set.begin()->first + shift, set.begin()->second};
    if (!furthest || k < *furthest) furthest = k;
  };
  consider(placed_, whole_waits ? TimePoint::duration::zero() : grace);
  consider(invited_, whole_waits ? reply - grace : grace);
  if (now > furthest->first) return GiveWay{furthest->second};
  return WaitUntil{furthest->first};
}

std::optional<std::uint64_t> DoorProgress::take_min() {
  const Key* furthest = nullptr;
  for (const std::set<Key>* set : {&waiting_, &queued_, &awaits_, &placed_, &invited_}) {
    if (!set->empty() && (!furthest || *set->begin() < *furthest)) furthest = &*set->begin();
  }
  // Those placed and waiting to be invited when no unfinished connection
  // is left, whole requests only when none of those is either: the one
  // accepted last, which would wait longest for its place.
  const auto accepted_last = [&](std::initializer_list<const std::set<Key>*> sets) {
    for (const std::set<Key>* set : sets) {
      if (!set->empty() && (!furthest || *furthest < *set->rbegin())) furthest = &*set->rbegin();
    }
  };
  if (!furthest) accepted_last({&uninvited_});
  if (!furthest) accepted_last({&whole_, &whole_upgrades_});
  if (!furthest) return std::nullopt;
  const std::uint64_t id = furthest->second;
  erase(conns_.find(id));
  return id;
}

void DoorProgress::erase(std::unordered_map<std::uint64_t, Conn>::iterator it) {
  set_of(it->second.where).erase(key(it->first, it->second));
  conns_.erase(it);
}

}  // namespace dz::api
