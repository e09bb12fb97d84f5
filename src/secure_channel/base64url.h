// Base64url (RFC 4648 section 5) without padding: keys, tickets and
// credentials travel in this form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

/// Strict decoding: refuses "=", any byte outside the alphabet, a length of
/// 1 mod 4, and a last character whose bits below the last whole byte are
/// not zero (so every byte string has exactly one accepted text).
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

/// True when any byte lies outside A-Z, a-z, 0-9, "-" and "_"; false for an
/// empty input. Route identifiers, tickets, credentials and key texts are
/// checked with it.
bool has_non_base64url_byte(std::string_view text);

}  // namespace dz
