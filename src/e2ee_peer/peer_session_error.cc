/*
 * Renders a PeerSessionError in three forms: a code, an English sentence and a compact debug text.
 * Each is a switch over the kind, and the kind also decides which alternative of the detail
 * variant may be read. The factories set the two together; a std::get for a type the kind does not
 * carry throws std::bad_variant_access. A new kind therefore needs its factory, its code and both
 * texts to agree on the carried type.
 */
#include "e2ee_peer/peer_session_error.h"

#include <string>

namespace dz {

namespace {

// Gives debug() its prefix. The views refer to string literals, so they stay valid after the call.
std::string_view kind_name(PeerSessionError::Kind kind) {
  using K = PeerSessionError::Kind;
  switch (kind) {
    case K::HandshakeTimeout: return "HandshakeTimeout";
    case K::ConnectionClosed: return "ConnectionClosed";
    case K::DeviceRegistration: return "DeviceRegistration";
    case K::AdmissionRejected: return "AdmissionRejected";
    case K::Transport: return "Transport";
    case K::SecureSession: return "SecureSession";
    case K::PairingTicket: return "PairingTicket";
    case K::Control: return "Control";
    case K::Device: return "Device";
    case K::Resume: return "Resume";
    case K::TaskState: return "TaskState";
    case K::Serialization: return "Serialization";
    case K::HandshakeEvicted: return "HandshakeEvicted";
    case K::HandshakeThrottled: return "HandshakeThrottled";
    case K::HandshakeComputation: return "HandshakeComputation";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // has no default, which lets a compiler warn when a new kind is not handled.
  return "Unknown";
}

// The part debug() puts in parentheses: a Closed error becomes "Transport(Closed)".
std::string_view transport_error_name(PeerTransportError e) {
  switch (e) {
    case PeerTransportError::BinaryFramesRequired: return "BinaryFramesRequired";
    case PeerTransportError::Closed: return "Closed";
    case PeerTransportError::Failed: return "Failed";
  }
  return "Failed";
}

// The sentence display() returns for the Transport kind, where it stands alone with no prefix in
// front of it.
std::string_view transport_error_text(PeerTransportError e) {
  switch (e) {
    case PeerTransportError::BinaryFramesRequired: return "the peer sent a text frame; binary frames are required";
    case PeerTransportError::Closed: return "the peer connection is closed";
    case PeerTransportError::Failed: return "sending to the peer failed";
  }
  return "sending to the peer failed";
}

}  // namespace

// The session counts unadmitted ends under this code, so a changed string changes how the summary
// groups them. Codes do not map back to kinds: two kinds share one, and Transport has no code of
// its own here.
std::string_view peer_session_error_code(const PeerSessionError& error) {
  using K = PeerSessionError::Kind;
  switch (error.kind()) {
    case K::HandshakeTimeout: return "handshake_timeout";
    case K::ConnectionClosed: return "connection_closed";
    case K::DeviceRegistration: return "device_registration_failed";
    case K::AdmissionRejected: return "session_admission_rejected";
    // Passes on the code of the carried error, so different transport failures can be told apart
    // without looking at the detail.
    case K::Transport: return peer_transport_error_code(error.transport_error());
    case K::SecureSession: return "secure_session_failed";
    case K::PairingTicket: return "pairing_ticket_rejected";
    case K::Control: return "control_failed";
    case K::Device: return "device_failed";
    // The same code as AdmissionRejected, although this kind carries a ResumeError; display() and
    // debug() are what separate the two.
    case K::Resume: return "session_admission_rejected";
    case K::TaskState: return "task_state_failed";
    case K::Serialization: return "secure_message_serialization_failed";
    case K::HandshakeEvicted: return "handshake_evicted";
    case K::HandshakeThrottled: return "handshake_throttled";
    case K::HandshakeComputation: return "handshake_computation_failed";
  }
  return "control_failed";
}

// Kinds that carry an error add its own text after a prefix, while kinds without a detail return a
// fixed sentence and never touch the variant. Views are turned into std::string before being
// joined, because a literal and a string_view have no common operator+.
std::string PeerSessionError::display() const {
  using K = Kind;
  switch (kind_) {
    case K::HandshakeTimeout: return "the phone did not send the next handshake message in time";
    case K::ConnectionClosed: return "the phone closed the connection during the handshake";
    case K::DeviceRegistration: return "device registration returned no record for the phone";
    case K::AdmissionRejected: return "the client hello carried neither a ticket nor a resume credential";
    case K::Transport: return std::string(transport_error_text(transport_error()));
    case K::SecureSession: return "secure session failed: " + handshake_error().display();
    case K::PairingTicket: return "pairing ticket rejected: " + std::get<TicketError>(detail_).display();
    case K::Control: return "control failed: " + std::string(control::control_error_code_name(control_error()));
    case K::Device: return "device records failed: " + std::get<DeviceRegistryError>(detail_).display();
    case K::Resume: return "resume credential failed: " + std::get<ResumeError>(detail_).display();
    case K::TaskState: return "task state failed: " + std::get<TaskError>(detail_).display();
    // The carried EnvelopeWriteError is left out of this sentence; debug() is the form that shows
    // it.
    case K::Serialization: return "secure message serialization failed";
    case K::HandshakeEvicted: return "newer connections took the place of this unfinished handshake";
    case K::HandshakeThrottled: return "the handshake budget was spent when the phone's first message came";
    case K::HandshakeComputation:
      return "the daemon could not compute its handshake answer: " + std::get<BlockingJobError>(detail_).display();
  }
  return "peer session failed";
}

// Starts from the kind's name and appends the carried error in parentheses. For a Control error
// the name gives "Control", and the code's name then goes between the brackets.
std::string PeerSessionError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case Kind::Transport: return out + "(" + std::string(transport_error_name(transport_error())) + ")";
    case Kind::SecureSession: return out + "(" + handshake_error().debug() + ")";
    case Kind::PairingTicket: return out + "(" + std::get<TicketError>(detail_).debug() + ")";
    case Kind::Control: return out + "(" + std::string(control::control_error_code_name(control_error())) + ")";
    case Kind::Device: return out + "(" + std::get<DeviceRegistryError>(detail_).debug() + ")";
    case Kind::Resume: return out + "(" + std::get<ResumeError>(detail_).debug() + ")";
    case Kind::TaskState: return out + "(" + std::get<TaskError>(detail_).debug() + ")";
    case Kind::Serialization: return out + "(" + std::get<control::EnvelopeWriteError>(detail_).debug() + ")";
    case Kind::HandshakeComputation: return out + "(" + std::get<BlockingJobError>(detail_).debug() + ")";
    // These kinds are built with an empty detail, so the name is the whole text. They are listed
    // one by one rather than under a default so that a new kind has to be placed deliberately.
    case Kind::HandshakeTimeout:
    case Kind::ConnectionClosed:
    case Kind::DeviceRegistration:
    case Kind::AdmissionRejected:
    case Kind::HandshakeEvicted:
    case Kind::HandshakeThrottled:
      return out;
  }
  return out;
}

}  // namespace dz
