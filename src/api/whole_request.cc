#include "api/whole_request.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace dz::api {

namespace {

bool equals_ignoring_case(std::string_view value, std::string_view lower) {
  if (value.size() != lower.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != lower[i]) return false;
  }
  return true;
}

bool name_is(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         equals_ignoring_case(line.substr(0, name.size()), name);
}

// A field's value without the spaces and tabs around it.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// A Content-Length field's value; none when the door refuses it as it
// reads it.
std::optional<std::uint64_t> length_of(std::string_view value) {
  value = trimmed(value);
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

RequestLook look_at_request(std::string_view bytes) {
  RequestLook out;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return out;
  const std::size_t head_size = end + 4;
  std::string_view rest = bytes.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  std::uint64_t body = 0;
  // Settled by a field before the last: a chunked body, or a length the
  // door refuses when it reads it.
  std::optional<bool> whole;
  bool upgrade = false;
  bool expects_invitation = false;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (name_is(line, "upgrade")) upgrade = true;
    if (name_is(line, "expect") && equals_ignoring_case(trimmed(line.substr(sizeof "expect")), "100-continue")) {
      expects_invitation = true;
    }
    if (whole.has_value()) continue;
    if (name_is(line, "transfer-encoding")) {
      whole = false;
      continue;
    }
    if (!name_is(line, "content-length")) continue;
    const std::optional<std::uint64_t> length = length_of(line.substr(sizeof "content-length"));
    if (!length) {
      whole = true;  // refused when read
      continue;
    }
    body = *length;
  }
  out.whole = whole.has_value() ? *whole : bytes.size() - head_size >= body;
  out.upgrade = out.whole && upgrade;
  out.awaits_invitation = !out.whole && expects_invitation;
  return out;
}

}  // namespace dz::api
