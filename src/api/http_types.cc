/*
 * Header lookup and target splitting for a request, and builders for text, JSON and bodiless
 * responses; header names are matched by one shared comparison.
 */
#include "api/http_types.h"

namespace dz::api {

// Folds only A-Z, independent of locale, so "Content-Type" equals "content-type" while non-ASCII
// bytes must match exactly.
bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins when a name repeats. The view copies nothing, so it must not outlive the
// stored value; a present but empty header still differs from nullopt.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Reveals repeats that header() hides.
std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += header_name_equals(h.first, name) ? 1 : 0;
  return n;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// Splits at the first '?': "/a?b=1?c" gives "b=1?c", while "/a" and "/a?" both give an empty view.
std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace dz::api
