/*
 * Prepares text for tmux and for JSON replies of limited size. repair_utf8 and split_code_points
 * both walk the text with next_utf8 and advance by the length it reports, while keep_tail combines
 * split_lines and json_string_size to fit whole lines into a byte budget. The two split functions
 * return views, so the caller's text must outlive their results.
 */
#include "bridge/text.h"

#include <cstdint>

#include "control/unicode_text.h"
#include "platform/base64_decode.h"

namespace dz::bridge {
namespace {

}  // namespace

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step c = next_utf8(text, i);
    // A negative cp marks an ill-formed sequence. Its len still tells how many bytes to skip, and
    // the loop relies on that being at least 1 to move on.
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
      // The search restarts at the front, so a marker of the same kind formed by a removal is
      // caught here. The outer pass is for a start marker that appears once an end marker is gone.
      for (std::size_t at; (at = out.find(m)) != std::string::npos;) {
        out.erase(at, m.size());
        again = true;
      }
    }
  }
  return out;
}

std::size_t json_string_size(std::string_view text) {
  // The count starts with the two quotes. For example, the letter a, a line feed and byte 0x01
  // take 2 + 1 + 2 + 6 = 11 bytes.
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

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The padding is gone by now, so the size follows from the data characters alone.
  const std::optional<std::size_t> size = base64_decoded_size(text.size());
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  if (!decode_base64_into(text, Base64Alphabet::standard_or_url, Base64Tail::lenient,
                          reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Without the unsigned type, a byte above 0x7F could turn negative and index outside kDigits.
    // Byte 0xE9 gives 14 and 9, hence "e9".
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
      // The rest is added even when empty, so empty text gives one empty line and the result is
      // never empty.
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
  // Walks back from the last line. With "a\nbb\nccc", max_lines 2 and budget 9, first is 1; "ccc"
  // brings size from 2 to 7, "bb" would make it 11, so only "ccc" stays. The last line is also
  // charged for a join, which leaves the estimate 2 bytes high.
  while (keep_from > first) {
    // The line's escaped bytes, and 2 for the "\n" that joins it in JSON.
    std::size_t add = json_string_size(lines[keep_from - 1]) - 2 + 2;
    if (size + add > budget) break;
    size += add;
    --keep_from;
  }
  // If even the last line exceeds the budget, the result is empty and cut is true.
  cut = keep_from > 0;
  std::string out;
  for (std::size_t i = keep_from; i < lines.size(); ++i) {
    if (i > keep_from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace dz::bridge
