/*
 * Turns base64 text into bytes by looking each character up in a 256-entry table built at compile
 * time, one table per alphabet. The character check and the decoder pick their table through the
 * same function, so they agree on what is accepted. A caller sizes the output buffer from the text
 * length first, since the decoder writes through a bare pointer.
 */
#include "platform/base64_decode.h"

#include <array>

namespace dz {
namespace {

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(Base64Alphabet alphabet) {
  Table t{};
  // -1 marks a character outside the alphabet; real values are 0 to 63, so the sign alone tells
  // them apart.
  t.fill(-1);
  for (int c = 0; c < 26; ++c) {
    t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(c);
    t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(c + 26);
  }
  for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c + 52);
  t['-'] = 62;
  t['_'] = 63;
  if (alphabet == Base64Alphabet::standard_or_url) {
    t['+'] = 62;
    t['/'] = 63;
  }
  return t;
}

constexpr Table kUrl = make_table(Base64Alphabet::url);
constexpr Table kStandardOrUrl = make_table(Base64Alphabet::standard_or_url);

const Table& table_of(Base64Alphabet alphabet) { return alphabet == Base64Alphabet::url ? kUrl : kStandardOrUrl; }

}  // namespace

bool is_base64_char(char c, Base64Alphabet alphabet) {
  // Without the cast, a byte above 0x7F could be a negative char and index outside the table.
  return table_of(alphabet)[static_cast<unsigned char>(c)] >= 0;
}

std::optional<std::size_t> base64_decoded_size(std::size_t characters) {
  const std::size_t rest = characters % 4;
  if (rest == 1) return std::nullopt;
  // Two leftover characters add one byte and three add two: 7 characters give 3 + 2 = 5.
  return characters / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Four characters at a time through a table: attachments arrive as many
// megabytes of this text, and a branchy test per character cost a
// noticeable share of an upload and of staging it.
bool decode_base64_into(std::string_view text, Base64Alphabet alphabet, Base64Tail tail, std::uint8_t* out) {
  const Table& table = table_of(alphabet);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rest = n % 4;
  if (rest == 1) return false;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    // A single -1 makes the whole OR negative, so one branch checks four characters.
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *out++ = static_cast<std::uint8_t>(v >> 16);
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v);
  }
  if (rest >= 2) {
    const int a = table[p[i]], b = table[p[i + 1]], c = rest == 3 ? table[p[i + 2]] : 0;
    if ((a | b | c) < 0) return false;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    // "QQ" gives v = 0x410000 and passes; "QR" gives 0x411000, which strict refuses and lenient
    // decodes to the same byte 0x41.
    if (tail == Base64Tail::strict && (rest == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0)) return false;
    *out++ = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) *out++ = static_cast<std::uint8_t>(v >> 8);
  }
  return true;
}

}  // namespace dz
