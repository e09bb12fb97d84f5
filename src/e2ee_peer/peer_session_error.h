// PeerSessionError: why a phone's peer session ended abnormally, with the
// snake_case code that the session's caller logs.
//
// An orderly end (the phone closed, an admission refused with a message, a
// device revoked or deleted) is not an error: the session returns success.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "control/task_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/blocking_pool.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/pairing_tickets.h"
#include "storage/device_records.h"
#include "storage/resume_credential_record.h"

namespace dz {

class PeerSessionError {
 public:
  /// In declaration order; the comment is the code.
  enum class Kind : std::uint8_t {
    HandshakeTimeout,    // "handshake_timeout": a handshake message did not arrive in time
    ConnectionClosed,    // "connection_closed": the phone closed during the handshake
    DeviceRegistration,  // "device_registration_failed": registration returned no record
    AdmissionRejected,   // "session_admission_rejected": neither ticket nor credential
    Transport,           // the transport error's own code
    SecureSession,       // "secure_session_failed": Noise, opening or sealing failed
    PairingTicket,       // "pairing_ticket_rejected"
    Control,             // "control_failed"
    Device,              // "device_failed": listing the device records failed
    Resume,              // "session_admission_rejected": issuing a credential failed
    TaskState,           // "task_state_failed": a task snapshot could not be built
    Serialization,       // "secure_message_serialization_failed"
    HandshakeEvicted,    // "handshake_evicted": newer connections took its place among the unfinished handshakes
    HandshakeThrottled,  // "handshake_throttled": the daemon's handshake budget was spent when message 1 came
    HandshakeComputation,  // "handshake_computation_failed": the daemon's job computing message 2 failed
  };

  static PeerSessionError handshake_timeout() { return PeerSessionError(Kind::HandshakeTimeout, {}); }
  static PeerSessionError connection_closed() { return PeerSessionError(Kind::ConnectionClosed, {}); }
  static PeerSessionError device_registration() { return PeerSessionError(Kind::DeviceRegistration, {}); }
  static PeerSessionError admission_rejected() { return PeerSessionError(Kind::AdmissionRejected, {}); }
  static PeerSessionError transport(PeerTransportError e) { return PeerSessionError(Kind::Transport, e); }
  static PeerSessionError secure_session(HandshakeError e) { return PeerSessionError(Kind::SecureSession, e); }
  static PeerSessionError pairing_ticket(TicketError e) { return PeerSessionError(Kind::PairingTicket, e); }
  static PeerSessionError control(control::ControlErrorCode e) { return PeerSessionError(Kind::Control, e); }
  static PeerSessionError device(DeviceRegistryError e) { return PeerSessionError(Kind::Device, std::move(e)); }
  static PeerSessionError resume(ResumeError e) { return PeerSessionError(Kind::Resume, std::move(e)); }
  static PeerSessionError task_state(TaskError e) { return PeerSessionError(Kind::TaskState, std::move(e)); }
  static PeerSessionError handshake_evicted() { return PeerSessionError(Kind::HandshakeEvicted, {}); }
  static PeerSessionError handshake_throttled() { return PeerSessionError(Kind::HandshakeThrottled, {}); }
  static PeerSessionError handshake_computation(BlockingJobError e) {
    return PeerSessionError(Kind::HandshakeComputation, std::move(e));
  }
  static PeerSessionError serialization(control::EnvelopeWriteError e) {
    return PeerSessionError(Kind::Serialization, e);
  }

  Kind kind() const { return kind_; }
  /// True when the session ended before its client proved anything (a
  /// handshake that failed or never finished, a refused ticket, a refused
  /// phone gone before its refusal was sent): anyone can cause such an end
  /// as often as they like, so it is counted into a summary, not logged
  /// alone. Failures of the daemon's own (its stores, the job computing
  /// its handshake answer) and every end after a ticket or credential was
  /// accepted are not marked.
  bool before_authentication() const { return before_authentication_; }
  PeerSessionError&& mark_before_authentication() && {
    before_authentication_ = true;
    return std::move(*this);
  }
  /// The carried error; only for the kind that carries that type.
  PeerTransportError transport_error() const { return std::get<PeerTransportError>(detail_); }
  const HandshakeError& handshake_error() const { return std::get<HandshakeError>(detail_); }
  control::ControlErrorCode control_error() const { return std::get<control::ControlErrorCode>(detail_); }

  /// English text for logs, with the carried error's display text.
  std::string display() const;
  /// "Transport(Failed)", "SecureSession(Crypto(Noise))", "HandshakeTimeout", ...
  std::string debug() const;

 private:
  using Detail = std::variant<std::monostate, PeerTransportError, HandshakeError, TicketError,
                              control::ControlErrorCode, DeviceRegistryError, ResumeError, TaskError,
                              control::EnvelopeWriteError, BlockingJobError>;
  PeerSessionError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
  bool before_authentication_ = false;
};

/// The code of the table above (static text).
std::string_view peer_session_error_code(const PeerSessionError& error);

}  // namespace dz
