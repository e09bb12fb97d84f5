// Text rules shared by the Codex history mappings: every text that comes
// from the Codex app-server is bounded and cleaned on the way in, so a
// history page has a predictable size and no control characters.
//
// Pure functions on UTF-8 text. Input that is not UTF-8 (the JSON reader
// never hands out such strings) is treated one byte per character, with
// each stray byte replaced by U+FFFD, so no output is ever malformed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dz::history {

/// One line: runs of Unicode white space become one blank, the ends are
/// trimmed, then control characters (U+0000-U+001F, U+007F-U+009F) are
/// removed, and at most `limit_chars` characters are kept.
std::string sanitize_history_text(std::string_view text, std::size_t limit_chars);

/// CR LF and lone CR become LF; control characters other than TAB and LF
/// are dropped; then characters are copied while the result stays within
/// `limit_bytes` (a character is never split). Nothing is trimmed.
std::string limit_history_text(std::string_view text, std::size_t limit_bytes);

/// limit_history_text, then white space runs collapsed to single blanks
/// with the ends trimmed. The limit applies before the collapsing.
std::string single_line_history_text(std::string_view text, std::size_t limit_bytes);

/// A turn or item key: trimmed, limited to 160 bytes, then stripped of
/// every white space character.
std::string history_key_text(std::string_view text);

}  // namespace dz::history
