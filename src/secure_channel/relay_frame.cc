/*
 * Converts relay frames to and from bytes. Decoding checks size, version, kind and length before
 * it copies the payload, and refuses the whole message at the first mismatch. Encoding writes the
 * same 22-byte header and then the payload, leaving the payload bounds to its caller.
 */
#include "secure_channel/relay_frame.h"

namespace dz::relay {

std::optional<RelayFrame> decode_relay_frame(std::span<const std::uint8_t> bytes) {
  // The size test comes first because header bytes up to index 21 are read below.
  if (bytes.size() < kRelayFrameHeaderBytes || bytes[0] != 1) return std::nullopt;
  if (bytes[1] < 1 || bytes[1] > 3) return std::nullopt;
  // Lengths are compared in 64 bits so that a length field near 2^32 cannot
  // wrap around the header size.
  std::uint64_t length = (std::uint64_t{bytes[18]} << 24) | (std::uint64_t{bytes[19]} << 16) |
                         (std::uint64_t{bytes[20]} << 8) | std::uint64_t{bytes[21]};
  // The match must be exact: a 5-byte payload needs 27 bytes in all, so truncated frames and
  // trailing bytes are both refused.
  if (std::uint64_t{bytes.size()} != kRelayFrameHeaderBytes + length) return std::nullopt;
  RelayFrame f;
  f.kind = static_cast<RelayFrameKind>(bytes[1]);
  std::copy(bytes.begin() + 2, bytes.begin() + 18, f.peer_id.begin());
  if (f.kind == RelayFrameKind::Data) {
    if (length == 0 || length > kMaxRelayPayloadBytes) return std::nullopt;
  } else if (length != 0) {
    return std::nullopt;
  }
  f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kRelayFrameHeaderBytes), bytes.end());
  return f;
}

std::vector<std::uint8_t> encode_relay_frame(const RelayFrame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(kRelayFrameHeaderBytes + frame.payload.size());
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(frame.kind));
  out.insert(out.end(), frame.peer_id.begin(), frame.peer_id.end());
  // Written big-endian, as the decoder reads it: 62,464 becomes 00 00 F4 00.
  std::uint32_t n = static_cast<std::uint32_t>(frame.payload.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

}  // namespace dz::relay
