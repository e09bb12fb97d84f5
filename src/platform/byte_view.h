// The bytes of a text, as the byte spans that hashes, ciphers, frames and
// files take.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace dz {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace dz
