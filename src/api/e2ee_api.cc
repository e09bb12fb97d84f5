#include "api/e2ee_api.h"

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "api/api_error.h"
#include "api/query_string.h"
#include "api/state_route.h"
#include "api/upgraded_stream.h"
#include "api/websocket_upgrade.h"
#include "control/control_envelope.h"
#include "control/fingerprint.h"
#include "e2ee_peer/local_socket_upgrade.h"
#include "e2ee_peer/serve_local_session.h"
#include "platform/clock.h"
#include "secure_channel/base64url.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/pairing_tickets.h"
#include "secure_channel/secret_bytes.h"

namespace dz::api {

namespace {

ApiError ticket_failed() {
  return api_error(ErrorCategory::Unavailable, "pairing_ticket_failed", "暂时无法生成一次性配对票据。");
}
ApiError route_not_found() {
  return api_error(ErrorCategory::NotFound, "e2ee_route_not_found", "这个加密配对入口不存在或已经失效。");
}
ApiError sessions_full() {
  return api_error(ErrorCategory::Unavailable, "e2ee_sessions_full", "手机加密会话已达上限，请稍后再试。");
}

// The session handler's last step: the 101 answer is written by the peer
// session's transport, which then owns the connection.
Task<void> take_over_session(SharedAppState state, std::unique_ptr<UpgradedStream> upgraded, HttpRequest request) {
  // A client may send WebSocket frames only after the 101; bytes that came
  // with the request mean a confused or hostile client: drop it.
  if (upgraded->buffer().size() != 0) co_return;
  auto upgrade = std::make_unique<LocalSocketUpgrade>();
  upgrade->stream = upgraded->shared_stream();
  upgrade->request = websocket_handshake_request(request);
  // Not held through the session: a flood keeps thousands of sessions on
  // their handshake, and the door's read buffer and the request's copy
  // were some 5 KiB of each one's.
  upgraded.reset();
  request = HttpRequest{};
  co_await serve_local_e2ee_session(std::move(state), std::move(upgrade));
}

}  // namespace

// The phone-session slots of one local endpoint. Thread rule: take() and the
// release of a slot (its handle's last copy going) are lock-free and may
// happen on any thread: the handler takes a slot on its connection's
// strand, and the session that holds it ends on another.
class E2eeSessionSlots : public std::enable_shared_from_this<E2eeSessionSlots> {
 public:
  explicit E2eeSessionSlots(std::size_t max) : max_(max) {}

  /// One slot, given back when the last copy of the handle goes; null when
  /// every slot is taken.
  std::shared_ptr<void> take() {
    std::size_t held = held_.load();
    do {
      if (held >= max_) return nullptr;
    } while (!held_.compare_exchange_weak(held, held + 1));
    auto self = shared_from_this();
    return std::shared_ptr<void>(self.get(), [self](void*) { --self->held_; });
  }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> held_{0};
};

std::string write_pairing_offer_response(const PairingOffer& offer, std::string_view identity_persistence,
                                         bool relay_connected) {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("offer");
  w.begin_object();
  w.key("protocol");
  w.string(offer.protocol);
  w.key("relayUrl");
  w.string(offer.relay_url);
  w.key("routeId");
  w.string(offer.route_id);
  w.key("oneTimeTicket");
  w.string(offer.one_time_ticket);
  w.key("expiresAtMs");
  w.i64(offer.expires_at_ms);
  w.key("desktopStaticKey");
  w.string(offer.desktop_static_key);
  w.key("desktopFingerprint");
  w.string(offer.desktop_fingerprint);
  w.end_object();
  w.key("identityPersistence");
  w.string(identity_persistence);
  w.key("relayConnected");
  w.boolean(relay_connected);
  w.end_object();
  return out;
}

Task<HttpResponse> pairing_offer_handler(const AppState& state) {
  const E2eeContext& e2ee = *state.e2ee;
  const std::string route_id = pairing_route_id(e2ee);
  // The ticket is issued before the identity is read: a rotation installs
  // its new key before it clears the tickets, so an offer whose ticket can
  // still be redeemed always names the key in force.
  auto issued = issue_pairing_ticket(e2ee.tickets(), route_id, PAIRING_OFFER_TTL_MS);
  if (!issued) co_return api_error_response(ticket_failed());
  std::shared_ptr<const StaticKeypair> identity = e2ee.identity();

  PairingOffer offer;
  offer.protocol = std::string(control::E2EE_PROTOCOL);
  offer.relay_url = e2ee.relay() ? e2ee.relay()->phone_endpoint() : e2ee.local_session_url();
  offer.route_id = route_id;
  offer.one_time_ticket = *issued;
  wipe_string(*issued);
  // Read after the registry's own clock reading, so the advertised expiry is
  // never earlier than the ticket's.
  const std::int64_t now = now_unix_ms();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  offer.expires_at_ms = now > kMax - PAIRING_OFFER_TTL_MS ? kMax : now + PAIRING_OFFER_TTL_MS;
  offer.desktop_static_key = base64url_encode(identity->public_key());
  offer.desktop_fingerprint = control::device_fingerprint(identity->public_key());

  const bool relay_connected = !e2ee.relay() || e2ee.relay()->connected();
  std::string body = write_pairing_offer_response(offer, e2ee.identity_persistence(), relay_connected);
  wipe_string(offer.one_time_ticket);
  co_return json_response(std::move(body));
}

Result<std::string, HttpResponse> read_e2ee_session_query(std::string_view query) {
  static constexpr std::string_view kKeys[] = {"routeId"};
  auto fields = read_query_fields(query, kKeys);
  if (!fields) return std::move(fields).failure();
  if (!(*fields)[0]) return fail(HttpResponse::text(400, "Failed to deserialize query string: missing field `routeId`"));
  return std::move(*(*fields)[0]);
}

Task<HttpResponse> e2ee_session_handler(SharedAppState state, std::shared_ptr<E2eeSessionSlots> slots,
                                        HttpRequest request) {
  if (auto refused = refuse_websocket_upgrade(request)) co_return std::move(*refused);
  auto route_id = read_e2ee_session_query(request.query());
  if (!route_id) co_return std::move(route_id).error();
  // Byte for byte, and always against the local route: a relay's route id
  // names the relay's door, not this one.
  if (*route_id != state->e2ee->local_route_id()) co_return api_error_response(route_not_found());
  std::shared_ptr<void> slot = slots->take();
  if (!slot) co_return api_error_response(sessions_full());
  HttpResponse response = HttpResponse::empty(101);
  // The slot is held as long as the takeover: through the whole session.
  response.takeover = [state, slot](std::unique_ptr<UpgradedStream> upgraded, HttpRequest req) {
    return take_over_session(state, std::move(upgraded), std::move(req));
  };
  response.leaves_connection_limit = true;
  co_return response;
}

Router e2ee_api_router(const AppState& state, E2eeSessionOptions options) {
  const SharedAppState shared = share_app_state(state);
  auto slots = std::make_shared<E2eeSessionSlots>(options.max_sessions);
  Router router;
  router.route("POST", "/v1/e2ee/pairing-offer", state_route(shared, pairing_offer_handler));
  // The session holds the state (through its takeover) long after the
  // request: it gets the shared record itself.
  router.route("GET", "/v1/e2ee/session", [shared, slots](HttpRequest request) {
    return e2ee_session_handler(shared, slots, std::move(request));
  });
  return router;
}

}  // namespace dz::api
