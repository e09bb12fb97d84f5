/*
 * Pins down the relay's wire format and its configuration rules. Frames are a 22-byte header
 * followed by a payload; hand-built bytes probe what the decoder refuses, and a round trip shows
 * that encoder and decoder agree. The configuration tests cover which relay URLs are accepted and
 * in what form they are returned, and the length and alphabet of the route secret.
 */
#include "secure_channel/base64url.h"
#include "secure_channel/relay_config.h"
#include "secure_channel/relay_frame.h"

#include <gtest/gtest.h>

namespace dz::relay {
namespace {

// The declared length and the real payload size are separate parameters so that a case can make
// them disagree.
std::vector<std::uint8_t> frame_bytes(std::uint8_t version, std::uint8_t kind, std::uint32_t length,
                                      std::size_t payload) {
  std::vector<std::uint8_t> b(22 + payload, 0xAB);
  b[0] = version;
  b[1] = kind;
  // The length is big-endian: 62464 is 0xF400 and is stored as 00 00 F4 00. The bytes not set here
  // keep the 0xAB filler.
  b[18] = static_cast<std::uint8_t>(length >> 24);
  b[19] = static_cast<std::uint8_t>(length >> 16);
  b[20] = static_cast<std::uint8_t>(length >> 8);
  b[21] = static_cast<std::uint8_t>(length);
  return b;
}

TEST(RelayFrame, DecodingBounds) {
  struct Case {
    const char* comment;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Version must be 1 and kind 1 to 3, and the length must match the bytes that follow. Open
  // carries no payload, while data needs 1 to 62464 bytes. In the wrapping case, 22 + 0xFFFFFFF0
  // comes to 6 in 32 bits, so a bounds check done in that width would let the frame through.
  const Case cases[] = {
      {"21 bytes", std::vector<std::uint8_t>(21, 1), false},
      {"version 2", frame_bytes(2, 2, 1, 1), false},
      {"kind 0", frame_bytes(1, 0, 1, 1), false},
      {"kind 4", frame_bytes(1, 4, 1, 1), false},
      {"length short of payload", frame_bytes(1, 2, 10, 11), false},
      {"length wraps past header", frame_bytes(1, 2, 0xFFFFFFF0u, 2), false},
      {"open with payload", frame_bytes(1, 1, 1, 1), false},
      {"open empty", frame_bytes(1, 1, 0, 0), true},
      {"close empty", frame_bytes(1, 3, 0, 0), true},
      {"data empty", frame_bytes(1, 2, 0, 0), false},
      {"data at limit", frame_bytes(1, 2, 62464, 62464), true},
      {"data over limit", frame_bytes(1, 2, 62465, 62465), false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_relay_frame(c.bytes).has_value(), c.ok) << c.comment;
}

TEST(RelayFrame, EncodeDecodeRoundTrip) {
  RelayFrame f;
  f.kind = RelayFrameKind::Data;
  // Sixteen different values would expose a shifted or reordered peer ID.
  for (std::uint8_t i = 0; i < 16; ++i) f.peer_id[i] = i;
  f.payload = {1, 2, 3};
  auto bytes = encode_relay_frame(f);
  // 22 header bytes plus 3 of payload.
  ASSERT_EQ(bytes.size(), 25u);
  auto back = decode_relay_frame(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

// wss is accepted for a remote host, ws only for loopback ones: localhost in either case,
// 127.x.x.x and [::1]. Trailing slashes are dropped and the rest is returned as typed, while a
// path or query is refused. The scheme itself is matched with case, so WSS counts as insecure.
TEST(RelayConfig, UrlRules) {
  using K = RelayConfigError::Kind;
  struct Case {
    const char* url;
    // Empty means the URL must be accepted and come back as the text in accepted.
    std::optional<K> error;
    const char* accepted;
  };
  const Case cases[] = {
      {"wss://relay.example.com/", std::nullopt, "wss://relay.example.com"},
      {"wss://relay.example.com///", std::nullopt, "wss://relay.example.com"},
      {"wss://relay.example.com:8443", std::nullopt, "wss://relay.example.com:8443"},
      {"wss://relay.example.com/path", K::InvalidUrl, ""},
      {"wss://relay.example.com/?q=1", K::InvalidUrl, ""},
      {"relay.example.com", K::InvalidUrl, ""},
      {"wss://", K::InvalidUrl, ""},
      {"ws://LOCALHOST:9000", std::nullopt, "ws://LOCALHOST:9000"},
      {"ws://127.5.6.7:9000", std::nullopt, "ws://127.5.6.7:9000"},
      {"ws://[::1]:9000", std::nullopt, "ws://[::1]:9000"},
      {"ws://10.0.0.1", K::InsecureUrl, ""},
      {"https://localhost", K::InsecureUrl, ""},
      {"http://127.0.0.1", K::InsecureUrl, ""},
      {"WSS://relay.example.com", K::InsecureUrl, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_relay_url(c.url);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().kind, *c.error) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(*r, c.accepted);
    }
  }
}

// A route secret has 32 to 256 characters. Its alphabet is wider than base64url, since '~' passes.
TEST(RelayConfig, SecretAndRouteRules) {
  EXPECT_FALSE(validate_relay_route_secret(std::string(31, 'a')).ok());
  EXPECT_TRUE(validate_relay_route_secret(std::string(32, 'a')).ok());
  EXPECT_TRUE(validate_relay_route_secret(std::string(256, '~')).ok());
  EXPECT_FALSE(validate_relay_route_secret(std::string(257, 'a')).ok());
  // 31 letters plus one more reach the minimum of 32, so the refusal here and on the next line is
  // due to the last character.
  EXPECT_FALSE(validate_relay_route_secret(std::string(31, 'a') + "+").ok());
  EXPECT_FALSE(validate_relay_route_secret(std::string(31, 'a') + " ").ok());
  EXPECT_TRUE(has_non_base64url_byte("route.id"));
  EXPECT_FALSE(has_non_base64url_byte("route-id_9"));
  EXPECT_EQ(RelayConfigError{RelayConfigError::Kind::Incomplete}.display(),
            "relay URL and route ID require exactly one plaintext or current-user protected secret file");
}

}  // namespace
}  // namespace dz::relay
