// RelayOutbound: the frames waiting for the relay link's socket, in two
// lanes read by the link's writer: the phones' messages (Data) and the
// peers' ends (Close).
//
// A relay that opens and drops peers by the thousand draws a Close for
// each, and the writer sends them one message at a time. In one line, a
// phone's reply queued behind a full queue of them waited for every one to
// be written (tens of milliseconds on a busy machine), and for room in the
// queue before that. So Data frames have a lane of their own and go first,
// but not for ever: once kCloseWaitFrames Data frames have been written
// while a Close waited at the head of its lane, that Close goes next. A
// terminal streamed to a phone behind a slow relay can keep the Data lane
// full for as long as it likes, and with Data always first the ended peers
// behind it waited without bound (and the link's own Closes were dropped
// for want of room).
//
// A Close never overtakes a Data frame of its own peer: a session queues
// its Close only once its last Data frame is queued, so every frame whose
// push began before the Close's (numbered in that order) goes first. Both
// lanes are read under one lock, so the writer sees them as they were at
// one instant: read under two, a session's Data and Close could both land
// between the writer's look at the Data lane and its look at the Close
// lane, and the Close went first.
//
// Internal to remote_relay. Thread rule: producers anywhere, one consumer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/task.h"
#include "remote_relay/relay_bell.h"
#include "remote_relay/relay_queue.h"
#include "secure_channel/relay_frame.h"

namespace dz::remote_relay {

/// The most Data frames written while a Close waits at the head of its lane
/// (beyond those queued before it, which go first): the length of a full
/// Data lane, so a Close waits for at most two lanes' worth, as long as it
/// would have waited in one shared queue of that length.
inline constexpr std::size_t kCloseWaitFrames = 256;

class RelayOutbound {
 public:
  struct Queued {
    relay::RelayFrame frame;
    std::uint64_t order;  // taken when its push began
  };
  using Lane = RelayQueue<Queued>;
  using Push = Lane::Push;

  /// Room for `data_frames` Data frames and `close_frames` Closes.
  RelayOutbound(std::size_t data_frames, std::size_t close_frames)
      : data_(data_frames, consumer_, mutex_), closes_(close_frames, consumer_, mutex_) {}
  RelayOutbound(const RelayOutbound&) = delete;
  RelayOutbound& operator=(const RelayOutbound&) = delete;

  /// As RelayQueue::try_push, into the frame's lane.
  Push try_push(relay::RelayFrame frame) {
    Lane& to = lane(frame);
    return to.try_push(numbered(std::move(frame)));
  }
  /// Waits for room in the frame's lane; false once closed.
  Task<bool> push(relay::RelayFrame frame) {
    Lane& to = lane(frame);
    return to.push(numbered(std::move(frame)));
  }

  /// The next frame to write, without waiting: see above.
  std::optional<relay::RelayFrame> try_pop() {
    std::optional<relay::RelayFrame> frame;
    Lane::Wakeup next;
    {
      std::lock_guard lock(*mutex_);
      const Queued* data = data_.front_locked();
      const Queued* close = closes_.front_locked();
      if (!data && !close) return frame;
      const bool close_due = close && (!data || (close_waited_ >= kCloseWaitFrames && data->order > close->order));
      if (close_due) {
        frame.emplace(closes_.pop_locked(next).frame);
        close_waited_ = 0;
      } else {
        frame.emplace(data_.pop_locked(next).frame);
        if (close) ++close_waited_;
      }
    }
    Lane::ring(next);
    return frame;
  }

  /// Waits until either lane may have changed for the consumer; false when
  /// cancelled.
  Task<bool> wait_for_items() { return data_.wait_for_items(); }
  void wake_consumer() { consumer_->ring(); }

  void close() {
    data_.close();
    closes_.close();
  }
  bool closed() const { return data_.closed(); }

 private:
  Lane& lane(const relay::RelayFrame& frame) {
    return frame.kind == relay::RelayFrameKind::Close ? closes_ : data_;
  }
  Queued numbered(relay::RelayFrame frame) {
    return Queued{std::move(frame), next_order_.fetch_add(1, std::memory_order_relaxed)};
  }

  std::shared_ptr<RelayBell> consumer_ = std::make_shared<RelayBell>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::atomic<std::uint64_t> next_order_{0};
  // Data frames written since the Close now at the head of its lane came
  // there; under mutex_.
  std::size_t close_waited_ = 0;
  Lane data_;
  Lane closes_;
};

}  // namespace dz::remote_relay
