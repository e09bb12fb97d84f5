#include "bridge/text.h"

#include <array>
#include <cstdint>

#include "control/unicode_text.h"

namespace dz::bridge {
namespace {

}  // namespace

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step c = next_utf8(text, i);
    if (c.cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

std::string strip_paste_markers(std::string_view text) {
  static constexpr std::string_view kStart = "\x1b[200~";
  static constexpr std::string_view kEnd = "\x1b[201~";
  std::string out(text);
  // Removing one marker can join the pieces of another ("\x1b[20" + marker +
  // "1~"), so repeat until none is left.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : {kStart, kEnd}) {
      for (std::size_t at; (at = out.find(m)) != std::string::npos;) {
        out.erase(at, m.size());
        again = true;
      }
    }
  }
  return out;
}

std::size_t json_string_size(std::string_view text) {
  std::size_t n = 2;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Four characters at a time through a table, into a string sized once: an
// attachment reaches the bridge as 16 MiB of this text per 12 MiB, and a
// character test and a push_back per character took a large share of
// staging it.
std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t n = text.size();
  if (n % 4 == 1) return std::nullopt;
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 26; ++c) {
      t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(c);
      t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(c + 26);
    }
    for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c + 52);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t rest = n % 4;
  std::string out(n / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>(v >> 8);
    out[o++] = static_cast<char>(v);
  }
  if (rest >= 2) {
    // The bits below the last whole byte are ignored, as padding-tolerant
    // decoders do.
    const int a = kTable[p[i]], b = kTable[p[i + 1]], c = rest == 3 ? kTable[p[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    out[o++] = static_cast<char>(v >> 16);
    if (rest == 3) out[o++] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::vector<std::string_view> split_code_points(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = next_utf8(text, i).len;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string keep_tail(std::string_view text, std::size_t max_lines, std::size_t budget, bool& cut) {
  std::vector<std::string_view> lines = split_lines(text);
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::size_t size = 2;
  std::size_t keep_from = lines.size();
  while (keep_from > first) {
    // The line's escaped bytes, and 2 for the "\n" that joins it in JSON.
    std::size_t add = json_string_size(lines[keep_from - 1]) - 2 + 2;
    if (size + add > budget) break;
    size += add;
    --keep_from;
  }
  cut = keep_from > 0;
  std::string out;
  for (std::size_t i = keep_from; i < lines.size(); ++i) {
    if (i > keep_from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace dz::bridge
