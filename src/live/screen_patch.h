// The smallest single-range edit between two terminal screens, counted in
// UTF-16 code units (the unit a browser or phone indexes its strings by).
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dz::live {

/// UTF-8 to UTF-16. Each ill-formed UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
/// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

/// Replace `delete_count` units at `start` of the old screen by `insert`.
struct ScreenPatch {
  std::size_t start = 0;
  std::size_t delete_count = 0;
  std::string insert;  // UTF-8
  std::size_t screen_length = 0;  // UTF-16 length of the new screen
};

/// Keeps the longest common prefix and the longest common suffix that does
/// not overlap it, then widens both boundaries so that neither falls between
/// the halves of a surrogate pair. `insert` therefore always holds whole
/// characters, and applying the patch to the old screen yields the new one
/// exactly.
ScreenPatch compute_screen_patch(std::u16string_view old_screen, std::u16string_view new_screen);

}  // namespace dz::live
