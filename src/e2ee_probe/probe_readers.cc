/*
 * Turns the JSON bodies of the pairing and rotation answers into their structs. Each record has a
 * table pairing JSON keys with members, and the shared record reader walks that table, so a new
 * member needs a row here as well as a field in the struct. The offer is read by the same function
 * whether it stands alone or sits inside the pairing answer.
 */
#include "e2ee_probe/probe_readers.h"

#include <string_view>
#include <tuple>

#include "control/record_fields.h"

namespace dz::probe {

namespace {

namespace fields = control::fields;
using fields::req;

// Borrows the body's bytes without copying, so the view is valid only as long as the body is.
std::string_view as_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The keys are the spelling on the wire, in camel case, and must match the sender exactly. Every
// row uses req, so none of these members may be left out.
constexpr auto kPairingOffer = std::tuple{
    req("protocol", &PairingOffer::protocol),
    req("relayUrl", &PairingOffer::relay_url),
    req("routeId", &PairingOffer::route_id),
    req("oneTimeTicket", &PairingOffer::one_time_ticket),
    req("expiresAtMs", &PairingOffer::expires_at_ms),
    req("desktopStaticKey", &PairingOffer::desktop_static_key),
    req("desktopFingerprint", &PairingOffer::desktop_fingerprint),
};

// The offer inside the pairing answer names its own record in a type error.
struct OfferBody {
  // Reads a complete offer through deserialize_pairing_offer and passes it to the lambda, which
  // moves it into the enclosing answer.
  static json::ReadResult<void> read(json::Reader& r, PairingOffer& offer) {
    return fields::store(deserialize_pairing_offer(r), [&](PairingOffer v) { offer = std::move(v); });
  }
};

// The OfferBody argument sends the nested value through the reader above; the second member needs
// no reader of its own.
constexpr auto kPairingResponse = std::tuple{
    req<OfferBody>("offer", &PairingResponse::offer),
    req("identityPersistence", &PairingResponse::identity_persistence),
};

constexpr auto kRotationResponse = std::tuple{
    req("fingerprint", &RotationResponse::fingerprint),
    req("invalidatedTickets", &RotationResponse::invalidated_tickets),
    req("invalidatedResumeCredentials", &RotationResponse::invalidated_resume_credentials),
};

}  // namespace

json::ReadResult<PairingOffer> deserialize_pairing_offer(json::Reader& r) {
  return fields::read_record_of<PairingOffer>(r, kPairingOffer, {.name = "PairingOffer"});
}

json::ReadResult<PairingResponse> read_pairing_response(std::span<const std::uint8_t> body) {
  // The lambda reads the single record, while parse_document covers the document around it and
  // refuses anything after the value.
  return json::parse_document<PairingResponse>(as_text(body), [](json::Reader& r) {
    return fields::read_record_of<PairingResponse>(r, kPairingResponse, {.name = "PairingResponse"});
  });
}

json::ReadResult<RotationResponse> read_rotation_response(std::span<const std::uint8_t> body) {
  return json::parse_document<RotationResponse>(as_text(body), [](json::Reader& r) {
    return fields::read_record_of<RotationResponse>(r, kRotationResponse, {.name = "RotationResponse"});
  });
}

}  // namespace dz::probe
