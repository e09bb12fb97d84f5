// The self-test's checks that a connection is refused: a stolen or
// outdated credential, a replayed one-time ticket, an offer from before an
// identity rotation. Each opens its own connection and drops it before it
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/control_envelope.h"
#include "e2ee_probe/probe_readers.h"
#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// The failure texts of a pushed revocation's three checks.
struct RevocationTexts {
  /// Nothing arrived within the deadline (unused without one).
  std::string_view blocked;
  /// The message was not device_status_changed "revoked".
  std::string_view wrong_message;
  /// The desktop did not end the connection after it.
  std::string_view not_closed;
  /// Whether the wrong message's label (control_message_label) follows
  /// `wrong_message`.
  bool label_wrong_message = false;
};

/// The label a failure text gives a control message: its type name for
/// the types a revocation check expects to meet, "other" for the rest.
std::string_view control_message_label(const control::ControlMessage& m);

/// The very next message must be device_status_changed "revoked", taken
/// within `deadline` of the call when one is given (else the plain receive
/// applies), and then the desktop must close the connection within 2 s.
Task<Result<void, AnyError>> expect_revoked_and_closed(ProbeSession& probe,
                                                       std::optional<std::chrono::milliseconds> deadline,
                                                       const RevocationTexts& texts);

/// A connection that fails to open passes; one that opens must get the
/// error "session_admission_rejected" and then be closed, else `failure_text`.
Task<Result<void, AnyError>> expect_admission_rejected(const PairingOffer& offer,
                                                       std::span<const std::uint8_t> pinned_key,
                                                       const PairingClientHello& hello,
                                                       const StaticKeypair& phone_key, std::string failure_text);

/// The connection must open and then be closed within 2 s without a word.
Task<Result<void, AnyError>> expect_ticket_replay_rejected(std::string_view relay_url, std::string_view route_id,
                                                           std::span<const std::uint8_t> pinned_key,
                                                           const PairingClientHello& hello,
                                                           const StaticKeypair& phone_key);

/// An offer issued before a rotation must not admit a fresh phone.
Task<Result<void, AnyError>> expect_stale_offer_rejected(const PairingOffer& offer);

}  // namespace dz::probe
