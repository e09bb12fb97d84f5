#include "e2ee_peer/peer_loop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "devices/device_registry.h"
#include "e2ee_peer/peer_attachments.h"
#include "e2ee_peer/peer_context.h"
#include "e2ee_peer/peer_dispatch.h"
#include "e2ee_peer/peer_live_feed.h"
#include "e2ee_peer/peer_operation.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/peer_send.h"
#include "e2ee_peer/peer_terminal.h"
#include "e2ee_peer/peer_wakeup.h"
#include "platform/loop_strand.h"

namespace dz {

namespace asio = boost::asio;
using control::ControlEnvelope;
using SessionResult = Result<void, PeerSessionError>;

namespace {

/// Requests that wait while an operation is in flight; the next one is
/// refused with "peer_busy" rather than buffered.
constexpr std::size_t kMaxWaitingPeerMessages = 32;
/// Frames read ahead of the loop. Each is at most one Noise message (about
/// 61 KiB), so this bounds what a phone can make the daemon hold while the
/// loop is busy sending; the socket's own buffers hold the rest.
constexpr std::size_t kFramesAhead = 4;
/// Desktop events read ahead of the loop; beyond this they wait in the
/// event bus's own ring, which reports a lag when it overflows.
constexpr std::size_t kEventsAhead = 16;

using FrameItem = Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>;
using EventItem = Result<EventPtr, RecvError>;

// What the loop's helpers hand to it. Shared with them (they may outlive
// the loop by a moment) and touched only on the session's strand.
struct Inbox {
  std::shared_ptr<PeerWakeup> wake = std::make_shared<PeerWakeup>();
  bool stopping = false;
  // A newer session of the same device took this one's place.
  bool replaced = false;

  std::deque<FrameItem> frames;
  PeerWakeup frame_room;
  asio::cancellation_signal reader_cancel;
  bool reader_done = false;

  std::deque<EventItem> events;
  PeerWakeup event_room;
  asio::cancellation_signal events_cancel;
};

// The in-flight operation's result, written by its completion handler.
struct OperationState {
  asio::cancellation_signal cancel;
  bool done = false;
  std::optional<PeerOperationOutcome> outcome;
  std::exception_ptr failure;
};

// Reads frames into the inbox until the phone closes, the transport fails
// or the session stops it. The only caller of next_frame() after admission.
Task<void> read_frames(std::shared_ptr<Inbox> inbox, PeerTransport& transport) {
  while (!inbox->stopping) {
    if (inbox->frames.size() >= kFramesAhead) {
      co_await inbox->frame_room.wait();
      continue;
    }
    FrameItem frame = co_await transport.next_frame();
    if (inbox->stopping) break;  // the session ended while we read
    const bool last = !frame || !frame->has_value();
    inbox->frames.push_back(std::move(frame));
    inbox->wake->notify();
    if (last) break;
  }
  inbox->reader_done = true;
  inbox->wake->notify();
}

Task<void> forward_events(std::shared_ptr<Inbox> inbox, EventReceiver receiver) {
  while (!inbox->stopping) {
    if (inbox->events.size() >= kEventsAhead) {
      co_await inbox->event_room.wait();
      continue;
    }
    EventItem item = co_await receiver.recv();
    if (inbox->stopping) break;
    if (!item && item.error().kind == RecvError::Kind::Cancelled) break;
    const bool closed = !item && item.error().kind == RecvError::Kind::Closed;
    inbox->events.push_back(std::move(item));
    inbox->wake->notify();
    if (closed) break;
  }
  // The receiver ends here, on the strand.
}

Task<SessionResult> announce_device(PeerTransport& transport, E2eeSession& session, const DeviceRecord& record) {
  ControlEnvelope announcement =
      record.status == DeviceStatus::Pending
          ? control::new_control_envelope(control::DeviceApprovalRequest{record.id, record.name, record.fingerprint})
          : control::new_control_envelope(control::DeviceStatusChanged{record.id, record.status});
  co_return co_await send_control_message(transport, session, std::move(announcement));
}

// One peer session's loop state and its four sources.
//
// Thread rule: a PeerLoop lives in one coroutine frame on the session's own
// strand (run_loop_on_strand) and every member is touched only there: the
// frame reader, the event forwarder and the in-flight operation are
// spawned on the same strand and hand their results over through the
// Inbox and OperationState, woken by PeerWakeup. The one call from outside
// (a newer session of the device taking this one's place) posts to the
// strand. Request handlers borrow the loop's state through a PeerContext
// for the length of one call on the strand and keep none of it. Nothing
// else may call into a PeerLoop.
class PeerLoop {
 public:
  PeerLoop(PeerTransport& transport, AdmittedPeer admitted, Executor executor)
      : transport_(transport),
        admitted_(std::move(admitted)),
        executor_(std::move(executor)),
        device_id_(admitted_.device.id),
        peer_scope_(new_peer_scope(device_id_)),
        approved_(admitted_.device.status == DeviceStatus::Allowed) {}

  Task<SessionResult> run() {
    // A cancelled session (the daemon shutting down) ends through the loop's
    // own checks, so that release() still runs and waits for the reader,
    // which borrows the caller's transport.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::co_spawn(executor_, read_frames(inbox_, transport_),
                   asio::bind_cancellation_slot(inbox_->reader_cancel.slot(), [](std::exception_ptr) {}));
    asio::co_spawn(executor_, forward_events(inbox_, std::move(admitted_.events)),
                   asio::bind_cancellation_slot(inbox_->events_cancel.slot(), [](std::exception_ptr) {}));
    EvictingPlace place = take_device_place();
    SessionResult result;
    std::exception_ptr failure;
    try {
      result = co_await serve();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await release();
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

 private:
  // nullopt: go on; a value: the session ends with it.
  using Step = std::optional<SessionResult>;

  PeerContext context() {
    return PeerContext{transport_, admitted_.session, admitted_.peer, *admitted_.state, peer_scope_, slot_};
  }
  // The session's place among its device's; when a newer session of the
  // device takes it, the news comes to the loop through its strand.
  EvictingPlace take_device_place() {
    std::weak_ptr<Inbox> weak = inbox_;
    return admitted_.state->peer_limits->device_sessions.enter(device_id_, [executor = executor_, weak] {
      asio::post(executor, [weak] {
        if (auto inbox = weak.lock()) {
          inbox->replaced = true;
          inbox->wake->notify();
        }
      });
    });
  }

  static Step go_on() { return std::nullopt; }
  static Step end_ok() { return SessionResult{}; }
  static Step end_with(PeerSessionError error) { return SessionResult(fail(std::move(error))); }

  Task<SessionResult> serve() {
    for (;;) {
      // Replaced by a newer session of the device: most likely this one's
      // phone is gone (it reconnected, or it never reads), so the session
      // ends without a closing handshake that would wait on it, and the
      // connection closes when the caller drops it.
      if (inbox_->replaced) co_return SessionResult{};
      // Waiting requests, strictly in arrival order, each only after the
      // operation of an earlier one has finished.
      while (!operation_ && !waiting_.empty()) {
        ControlEnvelope next = std::move(waiting_.front());
        waiting_.pop_front();
        auto handled = co_await handle_peer_request(context(), std::move(next));
        if (!handled) co_return std::move(handled).failure();
        if (*handled) start_operation(std::move(**handled));
      }
      if (slot_) slot_->live->set_waker(inbox_->wake);

      // The first ready source, looking first at the one after the source
      // served last: every ready source has its turn within four steps, so
      // none is preferred, and a session's order depends only on what
      // arrives (a replay of the same arrivals is served the same way). A
      // first look at a random source would not do: a look that starts at
      // an idle source passes on to the next ready one, so with frames and
      // events ready the events would be served three times in four.
      const unsigned start = next_source_;
      bool acted = false;
      for (unsigned i = 0; i < 4 && !acted; ++i) {
        Step step;
        switch ((start + i) % 4) {
          case 0:
            if (inbox_->frames.empty()) continue;
            step = co_await on_frame();
            break;
          case 1:
            if (!operation_ || !operation_->done) continue;
            step = co_await on_operation();
            break;
          case 2: {
            if (!slot_) continue;
            std::optional<live::LiveRecv> item = slot_->live->try_take();
            if (!item) continue;
            step = co_await on_live(std::move(*item));
            break;
          }
          default:
            if (inbox_->events.empty()) continue;
            step = co_await on_event();
            break;
        }
        acted = true;
        next_source_ = (start + i + 1) % 4;
        if (step) co_return std::move(*step);
      }
      if (!acted) {
        co_await inbox_->wake->wait();
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return SessionResult{};
      }
    }
  }

  void start_operation(PeerOperation operation) {
    auto state = std::make_shared<OperationState>();
    operation_ = state;
    std::shared_ptr<PeerWakeup> wake = inbox_->wake;
    std::shared_ptr<PeerSessionLimits> limits = admitted_.state->peer_limits;
    ++limits->operations_under_way;
    // The operation runs beside the loop, so it keeps going (and a lock it
    // holds is released when it ends) even while the loop is busy sending.
    asio::co_spawn(executor_, std::move(operation),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(),
                       [state, wake, limits](std::exception_ptr e, PeerOperationOutcome outcome) {
                         --limits->operations_under_way;
                         state->done = true;
                         if (e) {
                           state->failure = e;
                         } else {
                           state->outcome.emplace(std::move(outcome));
                         }
                         wake->notify();
                       }));
  }

  Task<Step> on_frame() {
    FrameItem frame = std::move(inbox_->frames.front());
    inbox_->frames.pop_front();
    inbox_->frame_room.notify();
    if (!frame) co_return end_with(PeerSessionError::transport(frame.error()));
    if (!frame->has_value()) co_return end_ok();  // the phone closed

    // Nothing is sent for a frame that does not open.
    auto opened = open_control_envelope(admitted_.session, **frame);
    if (!opened) co_return end_with(PeerSessionError::secure_session(opened.error()));
    ControlEnvelope envelope = std::move(opened).value();

    if (!operation_) {
      auto handled = co_await handle_peer_request(context(), std::move(envelope));
      if (!handled) co_return end_with(std::move(handled).error());
      if (*handled) start_operation(std::move(**handled));
      co_return go_on();
    }
    const control::MessageType type = control::message_type(envelope.body);
    if (type == control::MessageType::Heartbeat || type == control::MessageType::Acknowledge) {
      // Never queued behind the operation; answered at once by their
      // routes, which start nothing.
      auto handled = co_await handle_peer_request(context(), std::move(envelope));
      if (!handled) co_return end_with(std::move(handled).error());
      co_return go_on();
    }
    if (waiting_.size() < kMaxWaitingPeerMessages) {
      waiting_.push_back(std::move(envelope));
      co_return go_on();
    }
    auto sent = co_await send_control_error(transport_, admitted_.session, control::PeerErrorCode::PeerBusy);
    if (!sent) co_return end_with(std::move(sent).error());
    co_return go_on();
  }

  Task<Step> on_operation() {
    std::shared_ptr<OperationState> finished = std::move(operation_);
    operation_.reset();
    if (finished->failure) std::rethrow_exception(finished->failure);
    PeerOperationOutcome outcome = std::move(*finished->outcome);
    finished->outcome.reset();
    auto follow_up = co_await finish_peer_operation(context(), std::move(outcome));
    if (!follow_up) co_return end_with(std::move(follow_up).error());
    if (*follow_up) start_operation(std::move(**follow_up));
    co_return go_on();
  }

  Task<Step> on_live(live::LiveRecv item) {
    switch (item.kind) {
      case live::LiveRecv::Kind::Closed:
        slot_.reset();
        co_return go_on();
      case live::LiveRecv::Kind::Lagged: {
        // The phone must subscribe again for a corrected snapshot.
        slot_.reset();
        auto sent =
            co_await send_control_error(transport_, admitted_.session, control::PeerErrorCode::TerminalReplayLagged);
        if (!sent) co_return end_with(std::move(sent).error());
        co_return go_on();
      }
      case live::LiveRecv::Kind::Event:
        break;
    }
    const std::string task_id = slot_->task_id;
    auto messages = terminal_event_messages(task_id, *item.event);
    if (!messages) co_return end_with(PeerSessionError::serialization(messages.error()));
    for (ControlEnvelope& message : *messages) {
      auto sent = co_await send_control_message(transport_, admitted_.session, std::move(message));
      if (!sent) co_return end_with(std::move(sent).error());
    }
    co_return go_on();
  }

  Task<Step> close_and_end() {
    auto closed = co_await transport_.close();
    if (!closed) co_return end_with(PeerSessionError::transport(closed.error()));
    co_return end_ok();
  }

  // The device's own record changed: tell the phone; a revoked phone is
  // then disconnected.
  Task<Step> on_own_record(const DeviceRecord& record) {
    approved_ = record.status == DeviceStatus::Allowed;
    auto sent = co_await announce_device(transport_, admitted_.session, record);
    if (!sent) co_return end_with(std::move(sent).error());
    if (record.status == DeviceStatus::Revoked) co_return co_await close_and_end();
    co_return go_on();
  }

  Task<Step> on_event() {
    EventItem item = std::move(inbox_->events.front());
    inbox_->events.pop_front();
    inbox_->event_room.notify();
    if (!item) {
      if (item.error().kind == RecvError::Kind::Closed) co_return end_ok();
      if (item.error().kind != RecvError::Kind::Lagged) co_return go_on();
      // Device events may be among those lost: read our record afresh.
      auto devices = co_await admitted_.state->devices->store()->list_devices();
      if (!devices) co_return end_with(PeerSessionError::device(std::move(devices).error()));
      for (const DeviceRecord& record : *devices) {
        if (record.id == device_id_) co_return co_await on_own_record(record);
      }
      co_return co_await close_and_end();
    }
    const EventKind::Variant& kind = (*item)->kind.value;
    if (const auto* changed = std::get_if<EventKind::DeviceChanged>(&kind)) {
      if (changed->device.id != device_id_) co_return go_on();
      co_return co_await on_own_record(changed->device);
    }
    if (const auto* deleted = std::get_if<EventKind::DeviceDeleted>(&kind)) {
      if (deleted->id != device_id_) co_return go_on();
      co_return co_await close_and_end();  // without a message
    }
    if (std::holds_alternative<EventKind::TaskChanged>(kind)) {
      if (!approved_) co_return go_on();
      auto sent = co_await send_task_snapshot(transport_, admitted_.session, *admitted_.state);
      if (!sent) co_return end_with(std::move(sent).error());
      co_return go_on();
    }
    if (std::holds_alternative<EventKind::CommandFailed>(kind)) {
      // Any task's failure, not only this phone's; its details stay on the
      // desktop.
      if (!approved_) co_return go_on();
      auto sent =
          co_await send_control_error(transport_, admitted_.session, control::PeerErrorCode::TaskCommandFailed);
      if (!sent) co_return end_with(std::move(sent).error());
      co_return go_on();
    }
    co_return go_on();  // device_pending, service_ready
  }

  // Releases, in order: the event receiver, the waiting requests (left
  // unanswered), the in-flight operation (work inside it stops; a task it
  // awaits runs on), the terminal subscription, the attachment scope; then
  // stops the frame reader, which borrows the transport, and waits for it.
  Task<void> release() {
    inbox_->stopping = true;
    inbox_->event_room.notify();
    inbox_->events_cancel.emit(asio::cancellation_type::terminal);
    inbox_->events.clear();
    waiting_.clear();
    if (operation_) {
      operation_->cancel.emit(asio::cancellation_type::terminal);
      operation_.reset();
    }
    slot_.reset();
    release_peer_attachment_scope(executor_, *admitted_.state, peer_scope_);
    inbox_->frame_room.notify();
    inbox_->reader_cancel.emit(asio::cancellation_type::terminal);
    while (!inbox_->reader_done) co_await inbox_->wake->wait();
    inbox_->frames.clear();
  }

  PeerTransport& transport_;
  AdmittedPeer admitted_;
  Executor executor_;
  std::string device_id_;
  std::string peer_scope_;
  bool approved_;
  // The source looked at first in the next step (0 frames, 1 the
  // operation, 2 the live terminal, 3 events).
  unsigned next_source_ = 0;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  TerminalSlot slot_;
  std::shared_ptr<OperationState> operation_;
  std::deque<ControlEnvelope> waiting_;
};

Task<SessionResult> run_loop_on_strand(PeerTransport& transport, AdmittedPeer admitted) {
  const Executor strand = co_await asio::this_coro::executor;
  PeerLoop loop(transport, std::move(admitted), strand);
  co_return co_await loop.run();
}

}  // namespace

Task<Result<void, PeerSessionError>> run_peer_loop(PeerTransport& transport, AdmittedPeer admitted) {
  // Everything of the session (the loop, its reader and forwarders, the
  // in-flight operation) runs on one strand, so its state needs no lock
  // whichever executor the caller runs on: the caller's own strand when it
  // has one (a connection's, or a relayed peer's), else one of its own.
  const Executor caller = co_await asio::this_coro::executor;
  const Executor strand = serial_executor(caller);
  Task<SessionResult> body = run_loop_on_strand(transport, std::move(admitted));
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace dz
