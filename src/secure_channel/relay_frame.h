// RelayFrame: the byte format of one binary WebSocket message between the
// daemon and the relay. The relay only forwards these; payloads are sealed
// Noise messages it cannot read.
//
//   version (1) | kind (1) | peer id (16) | payload length (4, big-endian) | payload
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dz::relay {

enum class RelayFrameKind : std::uint8_t { Open = 1, Data = 2, Close = 3 };

inline constexpr std::size_t kRelayFrameHeaderBytes = 22;
/// The largest sealed channel message, the bound of a Data payload.
inline constexpr std::size_t kMaxRelayPayloadBytes = 62'464;

struct RelayFrame {
  RelayFrameKind kind = RelayFrameKind::Data;
  std::array<std::uint8_t, 16> peer_id{};
  std::vector<std::uint8_t> payload;

  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};

/// nullopt for any frame that breaks the format (the one refusal carries no
/// detail: the relay client drops the connection for it).
std::optional<RelayFrame> decode_relay_frame(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_relay_frame(const RelayFrame& frame);

}  // namespace dz::relay
