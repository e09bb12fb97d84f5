// LocalSocketTransport: the PeerTransport of a phone that opened the local
// WebSocket endpoint "/v1/e2ee/session".
//
// Binary messages carry the session; a text message ends it. Pings are
// answered inside next_frame(). Two limits keep one client from holding
// the daemon: a message larger than the largest valid Noise message (with
// a small margin) ends the connection before it is buffered, and a send
// that the phone does not take within the write deadline fails (the
// session then ends with "peer_transport_failed"), so a phone that stops
// reading cannot hold a session, its operation or the locks it took.
//
// Thread rule: call it from coroutines on the connection's strand (the
// executor the HTTP server gave the connection); one send and one
// next_frame() may be pending at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "e2ee_peer/peer_transport.h"
#include "platform/task.h"

namespace dz {

struct LocalSocketUpgrade;

struct LocalSocketOptions {
  /// The longest a send (or the 101 answer) may wait for the phone to take
  /// its bytes; the relay link gives its writes the same.
  std::chrono::milliseconds write_timeout{15'000};
  /// The longest close() waits for the phone's own Close. The session
  /// closes only to end (a revoked, deleted or refused phone) and nothing
  /// it does next depends on the echo, so the wait only gives a phone that
  /// answers at once the orderly end of a WebSocket: a phone on a slow
  /// network echoes within a few hundred milliseconds, and one that never
  /// does is cut off after this instead of holding its connection.
  std::chrono::milliseconds close_wait{1'000};
};

class LocalSocketTransport final : public PeerTransport {
 public:
  struct Impl;
  explicit LocalSocketTransport(std::unique_ptr<Impl> impl);
  ~LocalSocketTransport() override;
  LocalSocketTransport(const LocalSocketTransport&) = delete;
  LocalSocketTransport& operator=(const LocalSocketTransport&) = delete;

  /// One binary message; any failure, the deadline included, is Failed.
  Task<Result<void, PeerTransportError>> send_frame(std::vector<std::uint8_t> bytes) override;
  /// Sends a close message without status code or reason and waits at
  /// most `close_wait` for the phone's own Close; when none comes by then
  /// the connection is cut, and the close has still done its work. Closed
  /// when the socket fails first.
  Task<Result<void, PeerTransportError>> close() override;
  /// The next binary message; nullopt on a close message or the end of the
  /// stream; BinaryFramesRequired for a text message; Closed for a receive
  /// error (an oversized message among them). Completes promptly when its
  /// coroutine is cancelled.
  Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> next_frame() override;
  /// Leaving is the end of the stream, a reset, or a Close message as the
  /// next thing the phone sent; any other bytes mean it is still there and
  /// the wait runs until it is cancelled.
  bool has_left() override;
  std::function<bool()> leaving_probe() override;
  Task<bool> until_leaving() override;
  /// Gives the read buffer back while the session reads nothing (a flood
  /// keeps thousands of sessions waiting for their turn).
  void waiting_for_turn(bool waiting) override;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The largest message accepted from a phone on the local endpoint.
std::size_t local_socket_message_limit();

/// Completes the upgrade (writes the 101 answer) and returns the transport,
/// or null when the client is gone or the upgrade fails.
Task<std::unique_ptr<LocalSocketTransport>> accept_local_socket(std::unique_ptr<LocalSocketUpgrade> upgrade,
                                                                LocalSocketOptions options = {});

}  // namespace dz
