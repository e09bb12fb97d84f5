#include "e2ee_probe/probe_readers.h"

#include <array>
#include <functional>
#include <string_view>

namespace dz::probe {

namespace {

std::string_view as_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

json::ReadResult<void> read_into(json::Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::move(s).failure();
  out = std::move(*s);
  return {};
}

template <class T>
json::ReadResult<void> read_int(json::ReadResult<T> v, T& out) {
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}

}  // namespace

json::ReadResult<PairingOffer> deserialize_pairing_offer(json::Reader& r) {
  static constexpr std::array<json::FieldSpec, 7> fields{{{"protocol"},
                                                           {"relayUrl"},
                                                           {"routeId"},
                                                           {"oneTimeTicket"},
                                                           {"expiresAtMs"},
                                                           {"desktopStaticKey"},
                                                           {"desktopFingerprint"}}};
  PairingOffer o;
  auto read = json::read_record(r, fields, {.name = "PairingOffer"}, [&](std::size_t i) -> json::ReadResult<void> {
    switch (i) {
      case 0: return read_into(r, o.protocol);
      case 1: return read_into(r, o.relay_url);
      case 2: return read_into(r, o.route_id);
      case 3: return read_into(r, o.one_time_ticket);
      case 4: return read_int(r.read_i64(), o.expires_at_ms);
      case 5: return read_into(r, o.desktop_static_key);
      default: return read_into(r, o.desktop_fingerprint);
    }
  });
  if (!read) return std::move(read).failure();
  return o;
}

json::ReadResult<PairingResponse> read_pairing_response(std::span<const std::uint8_t> body) {
  return json::parse_document<PairingResponse>(as_text(body), [](json::Reader& r) -> json::ReadResult<PairingResponse> {
    static constexpr std::array<json::FieldSpec, 2> fields{{{"offer"}, {"identityPersistence"}}};
    PairingResponse p;
    auto read = json::read_record(r, fields, {.name = "PairingResponse"}, [&](std::size_t i) -> json::ReadResult<void> {
      if (i == 1) return read_into(r, p.identity_persistence);
      auto offer = deserialize_pairing_offer(r);
      if (!offer) return std::move(offer).failure();
      p.offer = std::move(*offer);
      return {};
    });
    if (!read) return std::move(read).failure();
    return p;
  });
}

json::ReadResult<RotationResponse> read_rotation_response(std::span<const std::uint8_t> body) {
  return json::parse_document<RotationResponse>(as_text(body), [](json::Reader& r) -> json::ReadResult<RotationResponse> {
    static constexpr std::array<json::FieldSpec, 3> fields{
        {{"fingerprint"}, {"invalidatedTickets"}, {"invalidatedResumeCredentials"}}};
    RotationResponse v;
    auto read = json::read_record(r, fields, {.name = "RotationResponse"}, [&](std::size_t i) -> json::ReadResult<void> {
      switch (i) {
        case 0: return read_into(r, v.fingerprint);
        case 1: return read_int(r.read_u64(), v.invalidated_tickets);
        default: return read_int(r.read_u64(), v.invalidated_resume_credentials);
      }
    });
    if (!read) return std::move(read).failure();
    return v;
  });
}

}  // namespace dz::probe
