#include "api/json_body.h"

namespace dz::api {

namespace {
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string mime = lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
  if (mime == "application/json") return true;
  if (mime.rfind("application/", 0) != 0) return false;
  return mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

std::optional<HttpResponse> refuse_content_type(const HttpRequest& request) {
  auto ct = request.header("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

HttpResponse malformed_body(const json::ReadError& error) {
  return HttpResponse::text(400, "Failed to parse the request body as JSON: " + error.display());
}

HttpResponse refuse_json_body(std::string_view body, const json::ReadError& error) {
  // A body that is not JSON at all is refused as such, even where the read
  // met a field of the wrong shape first: check the whole body's syntax,
  // without building it, only now that the read failed.
  json::Reader syntax(body);
  auto checked = syntax.check_value();
  if (checked) checked = syntax.finish();
  if (!checked) return malformed_body(checked.error());
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + error.display());
}

}  // namespace dz::api
