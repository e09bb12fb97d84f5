#include "remote_relay/relay_peer_map.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/log.h"
#include "platform/loop_strand.h"

namespace dz::remote_relay {

namespace asio = boost::asio;

std::size_t PeerIdHash::operator()(const PeerId& id) const noexcept {
  // Relay-chosen ids; a plain fold of the two halves spreads them well
  // enough, and a hostile relay can only slow its own link.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

bool RelayPeerRoster::try_enter() {
  std::lock_guard lock(mutex_);
  if (alive_ >= limit_ + waiting_->load(std::memory_order_acquire)) return false;
  ++alive_;
  return true;
}

void RelayPeerRoster::give_back() {
  std::lock_guard lock(mutex_);
  --alive_;
}

void RelayPeerRoster::leave(const PeerId& id, std::uint64_t serial, bool held_place) {
  std::lock_guard lock(mutex_);
  if (held_place) --alive_;
  news_.ended.push_back({id, serial});
  any_news_.store(true, std::memory_order_release);
}

void RelayPeerRoster::stepped(const PeerId& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  news_.stepped.push_back({id, serial});
  any_news_.store(true, std::memory_order_release);
}

std::size_t RelayPeerRoster::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

RelayPeerRoster::News RelayPeerRoster::take_news() {
  News news;
  // Read at every frame: the flag spares the lock while nothing happened.
  if (!any_news_.load(std::memory_order_acquire)) return news;
  std::lock_guard lock(mutex_);
  news.ended.swap(news_.ended);
  news.stepped.swap(news_.stepped);
  any_news_.store(false, std::memory_order_relaxed);
  return news;
}

RelayPeerMap::RelayPeerMap(Executor peer_executor, std::shared_ptr<OutboundQueue> outbound,
                           PeerSessionRunner run_session, std::size_t max_peers,
                           std::chrono::milliseconds eviction_summary)
    : peer_executor_(std::move(peer_executor)),
      outbound_(std::move(outbound)),
      run_session_(std::move(run_session)),
      roster_(std::make_shared<RelayPeerRoster>(max_peers)),
      max_peers_(max_peers),
      // A relay's flood of Opens evicts a peer per Open: a line each would
      // be thousands a second.
      evictions_(peer_executor_, log::kRemoteRelay, "remote relay peers evicted", "count", eviction_summary),
      // Sessions of newly opened peers start a batch at a time from a
      // handler of their own on the peers' loop, which then goes to the
      // back of the loop's queue. A relay's burst of Opens otherwise put
      // every new session's start in the loop's queue at once, and whatever
      // came behind them (an admitted phone's heartbeat, and with the link
      // on the same loop the reader's next frames and the writer) waited
      // for all of them: a heartbeat behind 20,000 Opens at once took up to
      // 172 ms, against 10 ms started a batch at a time. A batch keeps that
      // wait to one batch's starts (tens of microseconds each) a turn. The
      // lane outlives the map: starts still queued when the link ends
      // still run, and their sessions find their input over.
      starts_(std::make_shared<SpawnLane>(peer_executor_, kSessionStartsPerTurn, [](std::exception_ptr e) {
        if (e) log::warn(log::kRemoteRelay, "remote E2EE peer task failed", {});
      })) {}

void RelayPeerMap::start_session(Executor strand, Task<void> session) {
  starts_->spawn(std::move(strand), std::move(session));
}

RelayPeerMap::~RelayPeerMap() {
  for (auto& [id, peer] : peers_) peer.inbox->close();
}

std::optional<RelayConnectionError> RelayPeerMap::handle_message(bool text, std::span<const std::uint8_t> bytes) {
  if (text) return RelayConnectionError::InvalidFrame;
  std::optional<relay::RelayFrame> frame = relay::decode_relay_frame(bytes);
  if (!frame) return RelayConnectionError::InvalidFrame;
  handle_frame(std::move(*frame));
  return std::nullopt;
}

void RelayPeerMap::handle_frame(relay::RelayFrame frame) {
  take_news();
  switch (frame.kind) {
    case relay::RelayFrameKind::Open:
      // A repeated Open leaves the running session alone.
      if (!peers_.contains(frame.peer_id)) open(frame.peer_id);
      return;
    case relay::RelayFrameKind::Data: {
      auto it = peers_.find(frame.peer_id);
      if (it == peers_.end()) {
        queue_close(frame.peer_id);
        return;
      }
      // Never waits on a phone: a session that does not keep up loses its
      // connection, the link and the other phones go on.
      std::shared_ptr<RelayPeerInbox> inbox = it->second.inbox;
      if (inbox->try_push(std::move(frame.payload)) != RelayPeerInbox::Push::Queued) {
        // The Close taken before the input ends, as for an eviction.
        const bool close_ours = inbox->take_close();
        remove(frame.peer_id);
        if (close_ours) queue_close(frame.peer_id);
        return;
      }
      // Its message 1 or 3 came, a step of its handshake, whether or not
      // its session has started to read: a phone whose Open and message 1
      // came together, its session's start queued behind a burst of Opens,
      // was the one they evicted first. What it sends beyond those two
      // takes its handshake no further.
      if (++it->second.payloads <= 2 && !inbox->handshake_done()) stepped(it);
      return;
    }
    case relay::RelayFrameKind::Close:
      remove(frame.peer_id);
      return;
  }
}

void RelayPeerMap::open(const PeerId& id) {
  while (!roster_->try_enter()) {
    if (evict_oldest_unfinished()) continue;
    if (!limit_logged_) {
      // Once per link: a relay at the limit sends Opens by the thousand.
      limit_logged_ = true;
      log::warn(log::kRemoteRelay, "remote relay peer limit reached", {log::field("peers", roster_->alive())});
    }
    queue_close(id);
    return;
  }
  const std::uint64_t serial = next_serial_++;
  auto inbox = std::make_shared<RelayPeerInbox>(roster_->waiting_peers(),
                                                [roster = roster_, id, serial] { roster->stepped(id, serial); });
  auto [entry, added] = peers_.emplace(id, Peer{inbox, serial});
  (void)added;  // a live id's Open never comes here
  stepped(entry);
  RelayPeerPlace place(roster_, inbox, id, serial);
  auto transport = std::make_unique<RelayPeerTransport>(std::move(inbox), outbound_, id);
  // Every peer's session lives on one loop (the peers' loop), on a strand
  // of its own: all a relay makes its sessions do stays on one thread, so
  // a relay that opens and drops peers in a loop holds at most that
  // processor and the link's reads and writes (placed on the loops in
  // turn, the sessions' starts and ends and the wake-ups between the loops
  // for every frame kept two processors busy under such a flood). A
  // desktop's handful of phones behind a relay fits one loop easily: their
  // store and file work runs on the blocking pool.
  // Started from a handler of its own, never from here: where the reader
  // shares the peers' loop (a runtime of one worker) it runs inside a
  // worker's handler, where co_spawn would run the session at once
  // (its whole start, up to the wait for the phone's first message) before
  // the reader's next frame. A relay's burst of Opens then ran every
  // session's start one after the other on the link's strand, and the
  // frames behind them (a phone's heartbeat among them) and the writer's
  // frames all waited for it. Nor all at once from handlers of their own:
  // a batch at a time (SessionStarts).
  start_session(make_loop_strand(peer_executor_), run_relay_peer(run_session_, std::move(transport), std::move(place)));
}

void RelayPeerMap::stepped(PeerEntry it) {
  it->second.listed = next_step_++;
  unfinished_.push_back({it->first, it->second.serial, it->second.listed});
  forget_stale_steps();
}

bool RelayPeerMap::evict_oldest_unfinished() {
  // The peer whose handshake has stood still longest goes, by one clock
  // from its Open through every queue its steps wait in: a silent peer is
  // behind one whose message 1 came after its Open, and one answered and
  // owing its message 3 for longer than another took its last step is
  // behind that one. Judged by what had happened (silent peers first,
  // then those whose session had taken message 1, each by its Open), a
  // phone whose Open and message 1 came together was evicted by the next
  // Opens, its session not started yet, while 300 phones that sent message
  // 1, read message 2 and never went on held their places: new phones took
  // 2 to 4 attempts to pair behind them.
  while (!unfinished_.empty()) {
    const Step step = unfinished_.front();
    unfinished_.pop_front();
    auto it = peers_.find(step.id);
    if (it == peers_.end() || it->second.serial != step.serial || it->second.listed != step.number) continue;
    it->second.listed = 0;
    const RelayPeerInbox& inbox = *it->second.inbox;
    // Past its handshake, it stays for good: no Open evicts a phone.
    if (inbox.handshake_done()) continue;
    // Waiting for its turn it holds no place to give (and its phone has
    // answered): the budget's own cap evicts such peers. Its turn's coming
    // is a step, which lists it again.
    if (inbox.waiting_for_turn()) continue;
    evict(it);
    return true;
  }
  return false;
}

void RelayPeerMap::evict(PeerEntry it) {
  const PeerId id = it->first;
  std::shared_ptr<RelayPeerInbox> inbox = it->second.inbox;
  peers_.erase(it);
  // Its Close and its place are taken before its input ends: the session
  // runs on another thread, and once its input ends it may end at once and
  // send the Close itself, waiting for room behind the Closes this reader
  // queues meanwhile, so that the relay heard of its evicted peers out of
  // order (one in a few runs of a thousand evictions on two busy
  // processors).
  const bool close_ours = inbox->take_close();
  const bool place_ours = inbox->take_place();
  // Its session sees its input end (a wait for its turn of the handshake
  // budget included) and winds down outside the count; the relay hears
  // of it now rather than when the session has ended.
  inbox->close();
  if (place_ours) roster_->give_back();
  if (close_ours) queue_close(id);
  evictions_.add();
}

void RelayPeerMap::forget_stale_steps() {
  // Entries go from the front only when a newcomer needs a place: a link
  // whose peers come and go below the limit would otherwise keep one for
  // every step it ever saw. After a pruning at most one a peer is left, so
  // the next comes after as many steps again.
  // Peers waiting for their turn stay listed beyond the places: the bound
  // grows with the map.
  if (unfinished_.size() <= 2 * std::max(max_peers_, peers_.size()) + 64) return;
  std::erase_if(unfinished_, [this](const Step& step) {
    auto it = peers_.find(step.id);
    return it == peers_.end() || it->second.serial != step.serial || it->second.listed != step.number ||
           it->second.inbox->handshake_done();
  });
}

void RelayPeerMap::remove(const PeerId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // The session still reads what was queued, then sees the end.
  it->second.inbox->close();
  peers_.erase(it);
}

void RelayPeerMap::take_news() {
  RelayPeerRoster::News news = roster_->take_news();
  for (const RelayPeerRoster::PeerTask& ended : news.ended) {
    auto it = peers_.find(ended.id);
    // The same id may have been closed and opened again since: only the
    // entry of the task that ended goes.
    if (it != peers_.end() && it->second.serial == ended.serial) peers_.erase(it);
  }
  // A session's step counts from when the link hears of it, at the frame
  // after it: the link's own clock, at most a frame late.
  for (const RelayPeerRoster::PeerTask& step : news.stepped) {
    auto it = peers_.find(step.id);
    if (it != peers_.end() && it->second.serial == step.serial && !it->second.inbox->handshake_done()) stepped(it);
  }
}

namespace {
relay::RelayFrame close_frame(const PeerId& id) {
  relay::RelayFrame close;
  close.kind = relay::RelayFrameKind::Close;
  close.peer_id = id;
  return close;
}
}  // namespace

void RelayPeerMap::queue_close(const PeerId& id) {
  // Owed, not dropped, when the lane is full; behind those owed already,
  // so the relay hears of its peers in order.
  if (owed_closes_.empty() && outbound_->try_push(close_frame(id)) != OutboundQueue::Push::Full) return;
  owed_closes_.push_back(id);
}

Task<bool> RelayPeerMap::queue_owed_closes() {
  while (!owed_closes_.empty()) {
    relay::RelayFrame close = close_frame(owed_closes_.front());
    const bool queued = co_await outbound_->push(std::move(close));
    if (!queued) co_return false;
    owed_closes_.pop_front();
  }
  co_return true;
}

Task<void> run_relay_peer(PeerSessionRunner run_session, std::unique_ptr<RelayPeerTransport> transport,
                          RelayPeerPlace place) {
  // A peer the relay closed before its session got to start, having sent
  // nothing, is only answered with its Close: a session would prepare its
  // side of the handshake (identity, handshake state, a place in the
  // handshake gate, timers) only to read the end at once. A relay opening
  // and dropping peers by the hundred closes them so whenever the sessions'
  // starts fall behind the link's reader; those starts were a sixth of
  // serve's time under such a flood.
  if (!transport->input_over()) {
    auto ended = co_await run_session(*transport);
    // An anonymous client's end is counted by the session's own summary.
    if (!ended && !ended.error().before_authentication()) {
      log::warn(log::kRemoteRelay, "remote E2EE peer closed",
                {log::field("code", peer_session_error_code(ended.error()))});
    }
  }
  (void)co_await transport->close();
  // The transport goes before the place: once the map forgets the peer,
  // nothing of it is left.
  transport.reset();
  (void)place;
}

}  // namespace dz::remote_relay
