// Reading JSON request bodies as the local API's framework does: a JSON
// content type is required (415), malformed JSON is 400, JSON that does not
// fit the record is 422; each refusal is plain text and never reaches the
// handler.
#pragma once

#include <functional>
#include <string_view>

#include "api/http_types.h"
#include "control/json.h"
#include "platform/result.h"

namespace dz::api {

/// True for "application/json" and application/<x>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

template <class T>
using BodyResult = Result<T, HttpResponse>;

/// Checks the content type and the JSON syntax, then reads the record with
/// `read`; a failure is the plain-text response to send.
template <class T>
BodyResult<T> read_json_body(const HttpRequest& request,
                             const std::function<json::ReadResult<T>(json::Reader&)>& read);

/// Non-template core: the 415/400 checks. Returns nothing on success.
std::optional<HttpResponse> check_json_body(const HttpRequest& request);
HttpResponse unprocessable_body(const json::ReadError& error);

template <class T>
BodyResult<T> read_json_body(const HttpRequest& request,
                             const std::function<json::ReadResult<T>(json::Reader&)>& read) {
  if (auto refused = check_json_body(request)) return fail(std::move(*refused));
  json::Reader r(request.body);
  auto v = read(r);
  if (!v) return fail(unprocessable_body(v.error()));
  return std::move(*v);
}

}  // namespace dz::api
