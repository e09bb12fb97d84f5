#include "live/screen_patch.h"

#include "control/unicode_text.h"

#include <cstdint>

namespace dz::live {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_code_point(std::u16string& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // One U+FFFD per maximal ill-formed subpart, as the Unicode standard
    // recommends.
    const Utf8Step c = next_utf8(text, i);
    if (c.cp < 0) {
      out.push_back(kReplacement);
    } else {
      append_code_point(out, static_cast<std::uint32_t>(c.cp));
    }
    i += c.len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                         (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

ScreenPatch compute_screen_patch(std::u16string_view old_screen, std::u16string_view new_screen) {
  const std::size_t old_len = old_screen.size();
  const std::size_t new_len = new_screen.size();

  std::size_t start = 0;
  while (start < old_len && start < new_len && old_screen[start] == new_screen[start]) ++start;
  // A prefix that ends after a high surrogate would split a character whose
  // low half differs (two emoji from the same block): the viewer would then
  // decode a lone half as U+FFFD. Give the high half back to the change.
  if (start > 0 && is_high_surrogate(old_screen[start - 1])) --start;

  std::size_t suffix = 0;
  while (old_len - suffix > start && new_len - suffix > start &&
         old_screen[old_len - 1 - suffix] == new_screen[new_len - 1 - suffix]) {
    ++suffix;
  }
  // Likewise a suffix that starts with a low surrogate whose high half
  // differs: the low half joins the change.
  if (suffix > 0 && is_low_surrogate(old_screen[old_len - suffix])) --suffix;

  ScreenPatch patch;
  patch.start = start;
  patch.delete_count = old_len - start - suffix;
  patch.insert = utf16_to_utf8(new_screen.substr(start, new_len - suffix - start));
  patch.screen_length = new_len;
  return patch;
}

}  // namespace dz::live
