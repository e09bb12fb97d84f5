// PeerTransport: the binary-frame pipe under one phone's peer session, the
// local WebSocket or a relay peer's queue.
//
// A virtual interface rather than a template over the transport type: the
// session body is compiled once and Asio stays out of this header.
//
// Thread rule: one peer session owns the transport for its whole life and
// calls it from its own strand. After admission the session runs a single
// reader coroutine that calls next_frame() again and again and feeds a
// bounded queue of its own, so a pending next_frame() is abandoned only when
// the session is ending and transports need not be cancellation-safe (a
// frame lost then is of no consequence). send_frame() and close() may run
// while that reader's next_frame() is pending; two sends never overlap.
//
// Ending: the session then emits terminal cancellation on the pending
// next_frame()'s Asio cancellation slot and waits for it to complete before
// it returns (the reader borrows the transport). A transport's next_frame()
// must therefore complete promptly once cancelled, with any result, for
// example by cancelling or closing its socket from the slot's handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/task.h"

namespace dz {

enum class PeerTransportError : std::uint8_t {
  /// The far end sent a text message; only binary frames carry the session.
  BinaryFramesRequired,
  /// Receiving failed, or closing the connection failed.
  Closed,
  /// Sending failed (or timed out).
  Failed,
};

/// "binary_frames_required", "connection_closed" or "peer_transport_failed".
std::string_view peer_transport_error_code(PeerTransportError error);

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;

  /// Sends one binary frame carrying exactly `bytes`.
  virtual Task<Result<void, PeerTransportError>> send_frame(std::vector<std::uint8_t> bytes) = 0;
  /// Asks the far end to close the connection.
  virtual Task<Result<void, PeerTransportError>> close() = 0;
  /// The next binary frame, or nullopt once the far end has closed.
  virtual Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> next_frame() = 0;
  /// Whether the far end is known to have left already (its end, or its
  /// Close next in line), without waiting and reading nothing. For the
  /// waits that are the daemon's own (a message 1 before its turn of the
  /// handshake budget, however near), so that a connection already dropped
  /// is let go rather than answered when nobody is left to read it. This
  /// one cannot tell: never.
  virtual bool has_left();
  /// has_left() for work done off the session's strand (a handshake's
  /// computation on the blocking pool): a look that may be taken from any
  /// thread, at any time, even after the transport is gone, and that reads
  /// nothing. It may err only towards "left" for a session that has ended
  /// anyway. Empty when the transport cannot tell (this one).
  virtual std::function<bool()> leaving_probe();
  /// Waits until the far end is found leaving (true), reading nothing: a
  /// frame that arrives meanwhile stays for next_frame(), and no
  /// next_frame() may be pending. It has no deadline of its own: the
  /// caller races it against its own wait, and a cancelled wait ends
  /// promptly (false). This one only waits for the cancellation.
  virtual Task<bool> until_leaving();
  /// has_left(), or until_leaving() until `deadline` (not at all once it
  /// has passed): true when the far end left first.
  Task<bool> leaves_before(std::chrono::steady_clock::time_point deadline);
  /// The session's message 1 waits for its turn of the handshake budget
  /// (true), or no longer does (false): the phone owes nothing meanwhile,
  /// and a transport that bounds its peers may count it apart (their own
  /// cap bounds such waits, HandshakeGate). This one does nothing.
  virtual void waiting_for_turn(bool waiting);
};

}  // namespace dz
