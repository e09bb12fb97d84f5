/*
 * Checks three text rules of the control layer against small tables: which peer device claims pass
 * validation, how key bytes become grouped hex text, and which strings name a terminal key. The
 * tests share no state, and a failing table row prints its label or its input.
 */
#include "control/peer_claims.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "control/fingerprint.h"
#include "control/terminal_keys.h"

namespace dz::control {
namespace {

TEST(PeerDeviceClaim, ShapeCheck) {
  const std::string key32(32, 'k');
  struct Row {
    const char* comment;
    PeerDeviceClaim claim;
    bool ok;
  };
  const Row rows[] = {
      {"well formed", {"Pixel 8", key32, "AAAA-BBBB-CCCC-DDDD-EEEE"}, true},
      {"name with white space around", {" \t手机\u3000", key32, "F"}, true},
      {"empty name", {"", key32, "F"}, false},
      {"ASCII blanks only", {" \t\r\n\v\f", key32, "F"}, false},
      {"Unicode white space only", {"\u3000\u00a0\u2028\u0085\u202f", key32, "F"}, false},
      {"zero-width space is no white space", {"\u200b", key32, "F"}, true},
      {"key of 31 bytes", {"n", std::string(31, 'k'), "F"}, false},
      {"empty fingerprint", {"n", key32, ""}, false},
  };
  for (const Row& row : rows) {
    auto r = validate_peer_device_claim(row.claim);
    EXPECT_EQ(r.ok(), row.ok) << row.comment;
    if (!r.ok()) {
      // A bad name, key or fingerprint gives the same code, so the code alone doesn't tell which
      // field was refused.
      EXPECT_EQ(r.error(), ControlErrorCode::InvalidPeer) << row.comment;
    }
  }
}

TEST(Fingerprint, TextForm) {
  const std::array<std::uint8_t, 10> bytes{0x00, 0x0f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  // Ten bytes give 20 digits and 4 hyphens, 24 characters. The bytes 0x00 and 0x0f show that
  // leading zeros stay.
  EXPECT_EQ(fingerprint_text(bytes), "000F-A0FF-1234-5678-9ABC");

  // BLAKE3("") begins af1349b9f5f9a1a6a0404dea36dcc949...
  EXPECT_EQ(device_fingerprint({}), "AF13-49B9-F5F9-A1A6-A040");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = device_fingerprint(key);
  ASSERT_EQ(text.size(), kFingerprintTextLength);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Four digits and a hyphen take five places, so hyphens stand at 4, 9, 14 and 19.
    if (i % 5 == 4) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
  }
}

TEST(TerminalKeys, NamesAreExact) {
  for (std::size_t i = 0; i < kTerminalKeyNames.size(); ++i) {
    auto key = parse_terminal_key(kTerminalKeyNames[i]);
    ASSERT_TRUE(key.has_value()) << kTerminalKeyNames[i];
    // Enum values double as indexes into the name table, so reordering just one of them fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(*key), i);
    EXPECT_EQ(terminal_key_name(*key), kTerminalKeyNames[i]);
  }
  EXPECT_EQ(parse_terminal_key("ctrl_l"), TerminalKey::CtrlL);
  EXPECT_EQ(parse_terminal_key("page_down"), TerminalKey::PageDown);
  for (const char* text : {"Enter", "CTRL_L", " enter", "enter ", "ctrl-c", "pageup", "ctrl_", "ctrl_x", "ctrl_a",
                           "", "enter\n", "esc", "PageUp"}) {
    EXPECT_FALSE(parse_terminal_key(text).has_value()) << text;
  }
  // The explicit length keeps the NUL in the view; without it the view would end after three
  // characters.
  EXPECT_FALSE(parse_terminal_key(std::string_view("tab\0", 4)).has_value());
}

}  // namespace
}  // namespace dz::control
