/*
 * Runs the checks that a desktop refuses or ends a connection. expect_revoked_and_closed reads
 * from a session the caller already has; the other three open one of their own from a hello and a
 * key. Once a session is open, a check succeeds only through expect_connection_closed, so the
 * right message alone is not enough: the connection must end too. What a failed opening means
 * differs: it passes for a refused admission and a stale offer, but fails the ticket replay check.
 */
#include "e2ee_probe/probe_checks.h"

#include <variant>

#include "secure_channel/pairing_messages.h"

namespace dz::probe {


std::string_view control_message_label(const control::ControlMessage& m) {
  switch (control::message_type(m)) {
    case control::MessageType::Heartbeat:
    case control::MessageType::Acknowledge:
    case control::MessageType::DeviceApprovalRequest:
    case control::MessageType::DeviceStatusChanged:
    case control::MessageType::CommandAccepted:
    case control::MessageType::TaskSnapshot:
    case control::MessageType::TerminalEvent:
    case control::MessageType::TerminalEventChunk:
    case control::MessageType::Error:
      return control::message_type_name(control::message_type(m));
    default:
      return "other";
  }
}

Task<Result<void, AnyError>> expect_revoked_and_closed(ProbeSession& probe,
                                                       std::optional<std::chrono::milliseconds> deadline,
                                                       const RevocationTexts& texts) {
  // (Not a conditional expression: g++ 12 destroys the result of a
  // co_await inside one twice.)
  Result<control::ControlEnvelope, AnyError> pushed = fail(AnyError::message("no message read"));
  // Exactly one branch runs and replaces the placeholder failure above, so that text is never
  // reported.
  if (deadline) {
    pushed = co_await receive_probe_message_within(probe, *deadline, std::string(texts.blocked));
  } else {
    pushed = co_await receive_probe_message(probe);
  }
  if (!pushed) co_return std::move(pushed).failure();
  // No message is skipped: a heartbeat or a snapshot arriving ahead of the revocation fails the
  // check, as does a status change to anything but Revoked.
  const auto* changed = std::get_if<control::DeviceStatusChanged>(&pushed->body);
  if (changed == nullptr || changed->status != DeviceStatus::Revoked) {
    std::string text(texts.wrong_message);
    // The label is appended without a separator, so a caller that sets the flag must end
    // `wrong_message` with its own space or colon.
    if (texts.label_wrong_message) text += control_message_label(pushed->body);
    co_return fail(AnyError::message(std::move(text)));
  }
  co_return co_await expect_connection_closed(probe, std::string(texts.not_closed));
}

Task<Result<void, AnyError>> expect_admission_rejected(const PairingOffer& offer,
                                                       std::span<const std::uint8_t> pinned_key,
                                                       const PairingClientHello& hello,
                                                       const StaticKeypair& phone_key, std::string failure_text) {
  auto session = co_await connect_probe_session(offer.relay_url, offer.route_id, pinned_key, hello, phone_key);
  // A desktop that will not even finish the handshake has refused too.
  if (!session) co_return Result<void, AnyError>{};
  // An opened session still has to deliver the refusal as a message. When nothing can be read, the
  // receive's own failure is returned instead of `failure_text`.
  auto first = co_await receive_probe_message(*session);
  if (!first) co_return std::move(first).failure();
  const auto* error = std::get_if<control::Error>(&first->body);
  if (error == nullptr || error->code != "session_admission_rejected") {
    co_return fail(AnyError::message(std::move(failure_text)));
  }
  co_return co_await expect_connection_closed(*session, std::move(failure_text));
}

Task<Result<void, AnyError>> expect_ticket_replay_rejected(std::string_view relay_url, std::string_view route_id,
                                                           std::span<const std::uint8_t> pinned_key,
                                                           const PairingClientHello& hello,
                                                           const StaticKeypair& phone_key) {
  auto session = co_await connect_probe_session(relay_url, route_id, pinned_key, hello, phone_key);
  // The opposite of the admission check: here a connection that does not open proves nothing about
  // the ticket, so it is a failure.
  if (!session) co_return std::move(session).failure();
  co_return co_await expect_connection_closed(*session, "one-time pairing ticket was accepted more than once");
}

Task<Result<void, AnyError>> expect_stale_offer_rejected(const PairingOffer& offer) {
  // The key is decoded before the hello exists, so this early return has no hello to drop.
  auto pinned = pinned_desktop_key(offer.desktop_static_key);
  if (!pinned) co_return std::move(pinned).failure();
  PairingClientHello hello = client_hello_with_ticket("Tavrin invalidated ticket probe", offer.one_time_ticket);
  auto key = generate_static_keypair();
  if (!key) {
    // The hello carries the one-time ticket, so it is dropped on both paths: here, and below right
    // after the connection attempt, before its result is looked at.
    drop_pairing_client_hello(hello);
    co_return fail(AnyError::from(key.error()));
  }
  auto session = co_await connect_probe_session(offer.relay_url, offer.route_id, *pinned, hello, *key);
  drop_pairing_client_hello(hello);
  // Against a rotated desktop the handshake itself fails: the desktop
  // presents another key than the offer pinned.
  if (!session) co_return Result<void, AnyError>{};
  co_return co_await expect_connection_closed(*session, "a pairing offer issued before identity rotation was accepted");
}

}  // namespace dz::probe
