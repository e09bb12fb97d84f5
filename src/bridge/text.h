// Text helpers of the bridge program: UTF-8 repair for what terminals and
// /proc hand us, paste-marker stripping, JSON size estimates and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/unicode_text.h"

namespace dz::bridge {

/// `text` with every ill-formed sequence replaced by U+FFFD, one per
/// maximal ill-formed subpart, so that every reply is valid UTF-8.
std::string repair_utf8(std::string_view text);

/// `text` without the bracketed-paste start and end markers (ESC [200~ and
/// ESC [201~). A pasted end marker would let the rest of the text escape
/// the paste and run as typed keys in the agent.
std::string strip_paste_markers(std::string_view text);

/// Bytes that `text` takes as a JSON string, quotes included.
std::size_t json_string_size(std::string_view text);

/// Decodes base64 in either alphabet (standard or URL-safe), with or without
/// padding; nullopt on any other character or a malformed length.
std::optional<std::string> decode_base64(std::string_view text);

/// Lower-case hexadecimal of `bytes`.
std::string hex_lower(std::string_view bytes);

/// The UTF-8 sequences of `text` (which must be valid), one per code point.
std::vector<std::string_view> split_code_points(std::string_view text);

/// `text` split at line feeds (a trailing line feed gives an empty last
/// line); the views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

/// The last lines of `text`, at most `max_lines` of them, joined by line
/// feeds, whose JSON string form (quotes included) takes at most `budget`
/// bytes. `cut` is set when lines had to go.
std::string keep_tail(std::string_view text, std::size_t max_lines, std::size_t budget, bool& cut);

}  // namespace dz::bridge
