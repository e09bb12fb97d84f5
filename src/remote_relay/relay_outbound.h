// RelayOutbound: the frames waiting for the relay link's socket, in two
// lanes read by the link's writer: the phones' messages (Data) and the
// peers' ends (Close).
//
// A relay that opens and drops peers by the thousand draws a Close for
// each, and the writer sends them one message at a time. In one line, a
// phone's reply queued behind a full queue of them waited for every one to
// be written (tens of milliseconds on a busy machine), and for room in the
// queue before that. So Data frames have a lane of their own and go first;
// a Close never overtakes a Data frame of its own peer, which its session
// queued before it (a Close is written only once no Data waits). A Close
// waits for the phones' traffic to pause, which it does between any two
// exchanges: only a relay link the phones keep busy without a break, at the
// socket's own speed, holds ended peers' places a little longer.
//
// Internal to remote_relay. Thread rule: as RelayQueue (producers anywhere,
// one consumer).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/task.h"
#include "remote_relay/relay_bell.h"
#include "remote_relay/relay_queue.h"
#include "secure_channel/relay_frame.h"

namespace dz::remote_relay {

class RelayOutbound {
 public:
  using Push = RelayQueue<relay::RelayFrame>::Push;

  /// Room for `data_frames` Data frames and `close_frames` Closes.
  RelayOutbound(std::size_t data_frames, std::size_t close_frames)
      : data_(data_frames, consumer_), closes_(close_frames, consumer_) {}
  RelayOutbound(const RelayOutbound&) = delete;
  RelayOutbound& operator=(const RelayOutbound&) = delete;

  /// As RelayQueue::try_push, into the frame's lane (`limit` counts that
  /// lane only).
  Push try_push(relay::RelayFrame frame, std::optional<std::size_t> limit = std::nullopt) {
    return lane(frame).try_push(std::move(frame), limit);
  }
  /// Waits for room in the frame's lane; false once closed.
  Task<bool> push(relay::RelayFrame frame) { return lane(frame).push(std::move(frame)); }

  /// The next frame to write, without waiting: Data first, see above.
  std::optional<relay::RelayFrame> try_pop() {
    if (std::optional<relay::RelayFrame> frame = data_.try_pop()) return frame;
    return closes_.try_pop();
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
  RelayQueue<relay::RelayFrame>& lane(const relay::RelayFrame& frame) {
    return frame.kind == relay::RelayFrameKind::Close ? closes_ : data_;
  }

  std::shared_ptr<RelayBell> consumer_ = std::make_shared<RelayBell>();
  RelayQueue<relay::RelayFrame> data_;
  RelayQueue<relay::RelayFrame> closes_;
};

}  // namespace dz::remote_relay
