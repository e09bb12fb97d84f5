#include "history/history_text.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "control/unicode_text.h"

namespace dz::history {
namespace {

constexpr std::size_t kKeyLimitBytes = 160;

struct Char {
  std::int32_t cp;  // U+FFFD for a stray byte
  std::size_t len;  // bytes taken from the input
};

Char decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const Utf8Step c = next_utf8(s, i);
  // Each byte of an ill-formed stretch counts as one stray byte.
  if (c.cp < 0) return {0xFFFD, 1};
  return {c.cp, c.len};
}

// The bytes of the character at `i`, or U+FFFD for a stray byte.
std::string_view char_bytes(std::string_view s, std::size_t i, const Char& c) {
  if (c.cp == 0xFFFD && c.len == 1) return "\xEF\xBF\xBD";
  return s.substr(i, c.len);
}

bool is_white(std::int32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(cp) != 0;
}
bool is_control(std::int32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    Char c = decode(text, i);
    if (!is_white(c.cp)) {
      if (end == 0) begin = i;
      end = i + c.len;
    }
    i += c.len;
  }
  return end == 0 ? std::string_view() : text.substr(begin, end - begin);
}

// Splits at white space, drops empty pieces and joins with one blank.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    Char c = decode(text, i);
    if (is_white(c.cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out += char_bytes(text, i, c);
    }
    i += c.len;
  }
  return out;
}

// Printable ASCII, TAB and LF pass limit_history_text unchanged.
bool plain_ascii(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n';
}

}  // namespace

std::string sanitize_history_text(std::string_view text, std::size_t limit_chars) {
  const std::string line = collapse_white_space(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size() && chars < limit_chars;) {
    Char c = decode(line, i);
    if (!is_control(c.cp)) {
      out += char_bytes(line, i, c);
      ++chars;
    }
    i += c.len;
  }
  return out;
}

std::string limit_history_text(std::string_view text, std::size_t limit_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), limit_bytes));
  for (std::size_t i = 0; i < text.size();) {
    // Command output is mostly plain ASCII: copy such runs whole.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(text[run])) ++run;
    if (run > i) {
      const std::size_t room = limit_bytes - out.size();
      out.append(text.substr(i, std::min(run - i, room)));
      if (run - i > room) break;
      i = run;
      continue;
    }
    Char c = decode(text, i);
    std::string_view bytes = char_bytes(text, i, c);
    i += c.len;
    if (c.cp == '\r') {
      if (i < text.size() && text[i] == '\n') ++i;  // CR LF counts as one LF
      bytes = "\n";
    } else if (c.cp != '\t' && c.cp != '\n' && is_control(c.cp)) {
      continue;
    }
    if (out.size() + bytes.size() > limit_bytes) break;
    out += bytes;
  }
  return out;
}

std::string single_line_history_text(std::string_view text, std::size_t limit_bytes) {
  return collapse_white_space(limit_history_text(text, limit_bytes));
}

std::string history_key_text(std::string_view text) {
  // The limit applies to the trimmed text with its inner white space still
  // in it; only then is that white space removed.
  std::string limited = limit_history_text(trim_white_space(text), kKeyLimitBytes);
  std::string out;
  for (std::size_t i = 0; i < limited.size();) {
    Char c = decode(limited, i);
    if (!is_white(c.cp)) out += char_bytes(limited, i, c);
    i += c.len;
  }
  return out;
}

}  // namespace dz::history
