// The self-test's checks that a connection is refused: a stolen or
// outdated credential, a replayed one-time ticket, an offer from before an
// identity rotation. Each opens its own connection and drops it before it
// returns.
#pragma once

#include <chrono>
#include <cstdint>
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

/// The next message, which must arrive within `limit` of the call; on time
/// out, `blocked_text` is the failure.
Task<Result<control::ControlEnvelope, AnyError>> receive_within(ProbeSession& probe, std::chrono::milliseconds limit,
                                                                std::string blocked_text);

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
