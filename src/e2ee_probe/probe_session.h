// The phone side of the encrypted control channel, for programs that play a
// phone against a running daemon (the end-to-end self-test, the tests):
// open the WebSocket that a pairing offer names, run the phone's half of
// the pairing handshake pinned to the offer's desktop key, then send and
// receive sealed control messages.
//
// Every operation is awaited in turn by one coroutine running on a strand
// (or a single-threaded executor): a receive runs its read and its deadline
// as two cooperating coroutines. A ProbeSession is never used by two
// operations at once. Failures are values: a fixed
// English text, or the handshake, channel or WebSocket client's own error
// passed on unchanged. Nothing here logs; tickets and credentials are never
// printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_envelope.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "secure_channel/pairing_messages.h"
#include "secure_channel/static_keypair.h"

namespace dz::probe {

/// Longest silence before each awaited message; pings and pongs restart it.
inline constexpr std::chrono::seconds PROBE_RECEIVE_TIMEOUT{3};
/// Longest wait for the desktop to end a connection.
inline constexpr std::chrono::seconds PROBE_CLOSE_TIMEOUT{2};
/// The device name the probe's own phone pairs with.
inline constexpr std::string_view kProbeDeviceName = "Tavrin E2EE probe";

/// One connected phone: the WebSocket client connection, the channel's
/// Noise state and what the handshake told about the desktop. Dropping it
/// drops the connection without a close frame.
class ProbeSession {
 public:
  struct Socket;  // the WebSocket client connection

  ProbeSession(std::unique_ptr<Socket> socket, E2eeSession session, PairedPeer desktop);
  ProbeSession(ProbeSession&&) noexcept;
  ProbeSession& operator=(ProbeSession&&) noexcept;
  ~ProbeSession();

  E2eeSession& session() { return session_; }
  const PairedPeer& desktop() const { return desktop_; }
  Socket& socket() { return *socket_; }

 private:
  std::unique_ptr<Socket> socket_;
  E2eeSession session_;
  PairedPeer desktop_;
};

/// A hello carrying a one-time ticket (taken over).
PairingClientHello client_hello_with_ticket(std::string device_name, std::string ticket);
/// A hello of the probe's own phone carrying a resume credential (copied).
PairingClientHello probe_resume_client_hello(std::string_view credential);

/// Decodes a pairing offer's desktopStaticKey (base64url, no padding). A
/// text that does not decode fails with RemoteIdentityMismatch.
Result<std::vector<std::uint8_t>, AnyError> pinned_desktop_key(std::string_view desktop_static_key);

/// Connects to `relay_url` + "?routeId=" + `route_id` (one that already
/// holds a query or fragment is refused before connecting), runs the
/// phone's handshake pinned to `pinned_key` with `hello` and the phone's
/// key, and returns once message 3 is sent: what the desktop answers (the
/// credential grant, the device state, or a refusal) is the caller's to
/// read. The hello and the key are only borrowed. A "ws" URL is plain TCP;
/// a "wss" URL goes over TLS, whose server certificate must chain to a
/// root the system trusts (SSL_CERT_FILE and SSL_CERT_DIR name others) and
/// name the URL's host.
Task<Result<ProbeSession, AnyError>> connect_probe_session(std::string_view relay_url, std::string_view route_id,
                                                          std::span<const std::uint8_t> pinned_key,
                                                          const PairingClientHello& hello,
                                                          const StaticKeypair& phone_key);

/// The payload of the next binary WebSocket message, answering pings on
/// the way. Fails with "websocket response timed out" after 3 s of silence,
/// "websocket closed" on a close frame or the end of the connection, "E2EE
/// endpoint returned a text frame", or the client's error.
Task<Result<std::vector<std::uint8_t>, AnyError>> next_binary_frame(ProbeSession& probe);

/// The next control message, opened and checked (protocol, message id).
Task<Result<control::ControlEnvelope, AnyError>> receive_probe_message(ProbeSession& probe);

/// As receive_probe_message, but the wait also ends `limit` after the
/// call, pings or not, failing with `deadline_text`. A wait given up (for
/// either limit) cuts the connection: the session is finished.
Task<Result<control::ControlEnvelope, AnyError>> receive_probe_message_within(ProbeSession& probe,
                                                                              std::chrono::milliseconds limit,
                                                                              std::string deadline_text);

/// Seals and sends one envelope, waiting until it is written.
Task<Result<void, AnyError>> send_probe_envelope(control::ControlEnvelope envelope, ProbeSession& probe);

/// Sends a heartbeat; the very next message must be its acknowledgement.
Task<Result<void, AnyError>> expect_heartbeat_ack(ProbeSession& probe);

/// The very next message must be device_status_changed "allowed".
Task<Result<void, AnyError>> expect_device_allowed(ProbeSession& probe);

/// Passes when within 2 s the desktop closes the connection (close frame,
/// end of stream or a transport error); any message, ping or pong first,
/// or the time running out, fails with `failure_text`.
Task<Result<void, AnyError>> expect_connection_closed(ProbeSession& probe, std::string failure_text);

/// Ends a session from the phone's side: one close frame without code or
/// reason, waited until written, then the connection is dropped. The
/// desktop's own Close is not awaited, and nothing more is read (a ping
/// sent meanwhile gets no pong).
Task<Result<void, AnyError>> close_probe_session(ProbeSession probe);

}  // namespace dz::probe
