// Reading JSON request bodies as the local API's framework does: a JSON
// content type is required (415), malformed JSON is 400, JSON that does not
// fit the record is 422; each refusal is plain text and never reaches the
// handler.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "api/http_types.h"
#include "control/json.h"
#include "platform/result.h"

namespace dz::api {

/// True for "application/json" and application/<x>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

template <class T>
using BodyResult = Result<T, HttpResponse>;

/// Checks the content type, then reads the record with `read` in one pass
/// of a strict reader (no document tree); a failure is the plain-text
/// response to send.
template <class T>
BodyResult<T> read_json_body(const HttpRequest& request,
                             const std::function<json::ReadResult<T>(json::Reader&)>& read);

/// The 415 refusal, or nothing when the content type is a JSON type.
std::optional<HttpResponse> refuse_content_type(const HttpRequest& request);
/// The refusal of a body whose read failed with `error`: 400 with the first
/// syntax fault of the body when it has one (wherever it lies, before or
/// after the place the read stopped), otherwise 422 with `error`.
HttpResponse refuse_json_body(std::string_view body, const json::ReadError& error);
/// The 400 refusal for a syntax fault.
HttpResponse malformed_body(const json::ReadError& error);

template <class T>
BodyResult<T> read_json_body(const HttpRequest& request,
                             const std::function<json::ReadResult<T>(json::Reader&)>& read) {
  if (auto refused = refuse_content_type(request)) return fail(std::move(*refused));
  json::Reader r(request.body);
  r.set_strict(true);
  auto v = read(r);
  if (!v) return fail(refuse_json_body(request.body, v.error()));
  // Everything before the end was read strictly, so what follows the record
  // is the body's first syntax fault, if any.
  auto end = r.finish();
  if (!end) return fail(malformed_body(end.error()));
  return std::move(*v);
}

}  // namespace dz::api
