/*
 * Splits the raw query into pairs first and decodes key and value afterwards, so an escaped %26 or
 * %3D becomes data and never a separator.
 */
#include "api/query_string.h"

namespace dz::api {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign, which is not looked at again and so does not
      // become a space.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::optional<std::string>>, HttpResponse> read_query_fields(
    std::string_view query, std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    // A pair without "=" yields an empty string, so "a" and "a=" read alike, both distinct from an
    // absent key.
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      if (values[i]) {
        return fail(HttpResponse::text(
            400, "Failed to deserialize query string: duplicate field `" + std::string(keys[i]) + "`"));
      }
      // The loop goes on after this move, so `keys` must not repeat a name: the second slot would
      // get a moved-from string.
      values[i] = std::move(value);
    }
  }
  return values;
}

}  // namespace dz::api
