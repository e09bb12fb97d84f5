// Operating-system randomness (getrandom(2)) and the identifiers built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dz {

/// Fills `out` from the kernel's random source. Retries on EINTR and short
/// reads. A failing random source leaves nothing safe to do, so the process
/// aborts with a message rather than hand out predictable identifiers or keys.
void fill_random(std::span<std::uint8_t> out);

/// Random UUID version 4 as 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_v4_string();

/// Formats 16 bytes as a version-4 UUID text (version and variant bits set).
std::string format_uuid_v4(std::uint8_t bytes[16]);

/// True when `text` is 36 characters of lower- or upper-case hexadecimal
/// digits grouped 8-4-4-4-12 (any version).
bool is_uuid_text(std::string_view text);

}  // namespace dz
