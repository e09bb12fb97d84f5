// Unicode helpers for texts that come from phones and agents. They work on
// code points through ICU: the C library's isspace knows only the C
// locale's ASCII blanks and would keep U+3000 or U+00A0 around a name.
#pragma once

#include <cstddef>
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

/// One step of a walk through UTF-8 text: the code point that starts at a
/// byte and how many bytes it takes. Where the bytes are not a well-formed
/// sequence (overlong form, surrogate, value above U+10FFFF, cut short),
/// `cp` is -1 and `len` covers the maximal ill-formed subpart (at least one
/// byte): the stretch the Unicode standard replaces with one U+FFFD.
struct Utf8Step {
  std::int32_t cp;
  std::size_t len;
};

/// The step at `text[i]`; `i` must be below `text.size()`. The one UTF-8
/// decoder behind the texts the daemon checks, repairs or converts.
Utf8Step next_utf8(std::string_view text, std::size_t i);

/// True for a character that a name shown to a person may not hold: a C0
/// or C1 control, or a bidirectional override or isolate (U+202A to U+202E,
/// U+2066 to U+2069), which would let the name display as something other
/// than what it is ("\u202Etxt.exe.png" shows as "png.exe.txt"). The one
/// rule of task display names and attachment names.
bool is_forbidden_in_shown_name(std::int32_t cp);

/// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace dz
