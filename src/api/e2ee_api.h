// The phone's doors on the local API: POST "/v1/e2ee/pairing-offer" issues
// a one-time pairing ticket and tells the phone where to connect and which
// desktop key to pin; GET "/v1/e2ee/session" upgrades a phone's WebSocket
// and hands it to a peer session of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/router.h"
#include "platform/result.h"
#include "services/app_state.h"

namespace dz::api {

/// The lifetime asked for every offered ticket, and the span added to the
/// clock for the offer's expiresAtMs.
inline constexpr std::int64_t PAIRING_OFFER_TTL_MS = 300'000;

/// What a phone needs to open the encrypted channel the first time.
struct PairingOffer {
  std::string protocol;
  std::string relay_url;
  std::string route_id;
  std::string one_time_ticket;
  std::int64_t expires_at_ms = 0;
  std::string desktop_static_key;
  std::string desktop_fingerprint;
};

/// The offer answer: {"ok":true,"offer":{...},"identityPersistence":...,
/// "relayConnected":...}, fields in that order.
std::string write_pairing_offer_response(const PairingOffer& offer, std::string_view identity_persistence,
                                         bool relay_connected);

/// Phone sessions on the local endpoint, bounded apart from the HTTP door's
/// connections (an upgraded session leaves the door's count).
struct E2eeSessionOptions {
  /// Sessions held at once, from the upgrade to the session's end; the
  /// next phone gets 503 "e2ee_sessions_full" before its upgrade. No one
  /// client can fill them: connections that owe a handshake message hold
  /// at most 512, those whose message 1 waits for its turn of the
  /// handshake budget at most 2,560 (at either cap the oldest make room
  /// for newer ones, HandshakeGateOptions), and one device at most 4
  /// admitted sessions (its oldest closes for its next), so the other 512
  /// are room for 128 devices' live sessions and for the phones that come
  /// during a flood of unfinished handshakes. Before admission a session
  /// holds some 25 KiB and at most one message of 63 KiB besides while it
  /// owes one, so the two caps bound a flood's sessions to some 110 MiB;
  /// after admission each is an authorised device's. serve runs with this
  /// cap, and the two above, when its descriptor limit holds them, and with
  /// fewer when it does not (daemon/connection_caps.h).
  std::size_t max_sessions = 3'584;
};

/// The sessions held at once and their cap, shared by the session route's
/// calls.
class E2eeSessionSlots;

Task<HttpResponse> pairing_offer_handler(const AppState& state);
Task<HttpResponse> e2ee_session_handler(SharedAppState state, std::shared_ptr<E2eeSessionSlots> slots,
                                        HttpRequest request);

/// The routeId of a session request's query string (form-decoded; other
/// keys ignored), or the 400 answer for a missing or repeated routeId.
Result<std::string, HttpResponse> read_e2ee_session_query(std::string_view query);

Router e2ee_api_router(const AppState& state, E2eeSessionOptions options = {});

}  // namespace dz::api
