#include "secure_channel/base64url.h"

#include "platform/base64_decode.h"

namespace dz {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Writes into a string sized once, four characters per three bytes: a
// 12 MiB attachment is staged as 16 MiB of this text, and a push_back per
// character (a capacity check each) cost a noticeable share of staging.
std::string base64url_encode(std::span<const std::uint8_t> in) {
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : rest + 1), '\0');
  const std::uint8_t* p = in.data();
  char* o = out.data();
  for (std::size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (rest != 0) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  const std::optional<std::size_t> size = base64_decoded_size(text.size());
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!decode_base64_into(text, Base64Alphabet::url, Base64Tail::strict, out.data())) return std::nullopt;
  return out;
}

bool has_non_base64url_byte(std::string_view text) {
  for (char c : text) {
    if (!is_base64_char(c, Base64Alphabet::url)) return true;
  }
  return false;
}

}  // namespace dz
