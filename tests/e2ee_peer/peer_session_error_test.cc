/*
 * Pins down how session errors present themselves: a code, a debug text that names the variant and
 * what it carries, and a display text. A table builds the errors through their factory functions
 * and one loop compares them, while a second test checks the transport codes without a session
 * error around them.
 */
#include "e2ee_peer/peer_session_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dz {
namespace {

TEST(PeerSessionError, EveryVariantHasItsCode) {
  // In the device, resume and task state rows the expected debug text is built from the nested
  // error's own debug(), so those rows test the wrapping and not the nested wording.
  struct Case {
    PeerSessionError error;
    std::string code;
    std::string debug;
  };
  // A code can stand for more than one variant: connection_closed comes from connection_closed()
  // and from transport(Closed). The debug text still tells them apart. The loop checks just the
  // rows listed, so a new variant goes unnoticed until it gets a row.
  const std::vector<Case> cases = {
      {PeerSessionError::handshake_timeout(), "handshake_timeout", "HandshakeTimeout"},
      {PeerSessionError::connection_closed(), "connection_closed", "ConnectionClosed"},
      {PeerSessionError::device_registration(), "device_registration_failed", "DeviceRegistration"},
      {PeerSessionError::admission_rejected(), "session_admission_rejected", "AdmissionRejected"},
      // The transport variant reports the carried kind's own code.
      {PeerSessionError::transport(PeerTransportError::BinaryFramesRequired), "binary_frames_required",
       "Transport(BinaryFramesRequired)"},
      {PeerSessionError::transport(PeerTransportError::Closed), "connection_closed", "Transport(Closed)"},
      {PeerSessionError::transport(PeerTransportError::Failed), "peer_transport_failed", "Transport(Failed)"},
      {PeerSessionError::secure_session(HandshakeError(E2eeErrc::Noise)), "secure_session_failed",
       "SecureSession(Crypto(Noise))"},
      {PeerSessionError::pairing_ticket(TicketError(TicketErrc::Rejected)), "pairing_ticket_rejected",
       "PairingTicket(Rejected)"},
      {PeerSessionError::control(control::ControlErrorCode::InvalidPeer), "control_failed", "Control(invalid_peer)"},
      {PeerSessionError::device(DeviceRegistryError::persistence("disk")), "device_failed",
       "Device(" + DeviceRegistryError::persistence("disk").debug() + ")"},
      // Shares its code with AdmissionRejected.
      {PeerSessionError::resume(ResumeError::random()), "session_admission_rejected",
       "Resume(" + ResumeError::random().debug() + ")"},
      {PeerSessionError::task_state(TaskError::persistence("x")), "task_state_failed",
       "TaskState(" + TaskError::persistence("x").debug() + ")"},
      {PeerSessionError::serialization(control::EnvelopeWriteError{}), "secure_message_serialization_failed",
       "Serialization(EnvelopeWriteError)"},
      {PeerSessionError::handshake_evicted(), "handshake_evicted", "HandshakeEvicted"},
      {PeerSessionError::handshake_throttled(), "handshake_throttled", "HandshakeThrottled"},
      {PeerSessionError::handshake_computation(BlockingJobError{"std::bad_alloc"}), "handshake_computation_failed",
       "HandshakeComputation(BlockingJobFailed(\"std::bad_alloc\"))"},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the debug text because it differs in every row, while codes
    // repeat.
    EXPECT_EQ(peer_session_error_code(c.error), c.code) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    // The display wording is free to change; it just may not be empty.
    EXPECT_FALSE(c.error.display().empty()) << c.debug;
  }
}

TEST(PeerTransportError, Codes) {
  EXPECT_EQ(peer_transport_error_code(PeerTransportError::BinaryFramesRequired), "binary_frames_required");
  EXPECT_EQ(peer_transport_error_code(PeerTransportError::Closed), "connection_closed");
  EXPECT_EQ(peer_transport_error_code(PeerTransportError::Failed), "peer_transport_failed");
}

}  // namespace
}  // namespace dz
