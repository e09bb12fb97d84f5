// The one base64 decoding loop behind the daemon's strict base64url reader
// (keys, tickets, attachment chunks) and the task bridge's lenient reader
// (staged attachments in either alphabet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dz {

enum class Base64Alphabet {
  /// "-" and "_" for 62 and 63 only.
  url,
  /// Either "+" and "/" or "-" and "_", even mixed.
  standard_or_url,
};

enum class Base64Tail {
  /// The bits below the last whole byte must be zero, so that every byte
  /// string has exactly one accepted text.
  strict,
  /// Those bits are ignored.
  lenient,
};

/// Whether `c` is one of the 64 characters of `alphabet` (padding is not).
bool is_base64_char(char c, Base64Alphabet alphabet);

/// Bytes that `characters` characters of unpadded base64 carry; nullopt for
/// a length of 1 mod 4, which no byte string has.
std::optional<std::size_t> base64_decoded_size(std::size_t characters);

/// Decodes unpadded `text` into `out`, which holds base64_decoded_size
/// bytes. False on a character outside the alphabet (padding included), or
/// on non-zero tail bits when `tail` is strict; `out` is then partly written.
bool decode_base64_into(std::string_view text, Base64Alphabet alphabet, Base64Tail tail, std::uint8_t* out);

}  // namespace dz
