#include "api/whole_request.h"

#include <cctype>
#include <cstdint>

namespace dz::api {

namespace {

bool name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

bool request_is_whole(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::size_t head_size = end + 4;
  std::string_view rest = bytes.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  std::uint64_t body = 0;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (name_is(line, "transfer-encoding")) return false;
    if (!name_is(line, "content-length")) continue;
    std::string_view value = line.substr(sizeof "content-length");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.size() > 18) return true;  // refused when read
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return true;  // refused when read
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    body = n;
  }
  return bytes.size() - head_size >= body;
}

bool request_is_upgrade(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view rest = bytes.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    if (name_is(rest.substr(0, eol), "upgrade")) return true;
    rest.remove_prefix(eol + 2);
  }
  return false;
}

}  // namespace dz::api
