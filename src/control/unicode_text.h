// Unicode helpers for texts that come from phones and agents. They work on
// code points through ICU: the C library's isspace knows only the C
// locale's ASCII blanks and would keep U+3000 or U+00A0 around a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dz {

/// `text` without leading and trailing characters of the Unicode
/// White_Space property (ASCII blanks, U+0085, U+00A0, U+1680, U+2000 to
/// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not
/// well-formed UTF-8 are not white space and stop the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace dz
