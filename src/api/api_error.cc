/*
 * Builds the error values of the local API and its JSON responses. Category-based errors pass
 * through api_error, which takes the status from http_status, while the 413 and 429 helpers set
 * theirs directly. api_error_response then writes such a value as the JSON envelope under its own
 * status; the json_response overloads answer with 200.
 */
#include "api/api_error.h"

namespace dz::api {

HttpResponse api_error_response(const ApiError& error) {
  // Written in the sorted-key order of a value map: error, message, ok.
  std::string body;
  body.reserve(128);
  // The writer fills body through the calls below, so body is moved out only after end_object.
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(error.code);
  w.key("message");
  w.string(error.message);
  w.key("ok");
  w.boolean(false);
  w.end_object();
  return HttpResponse::json(error.status, std::move(body));
}

HttpResponse json_response(std::string body) { return HttpResponse::json(200, std::move(body)); }

HttpResponse json_response(const json::Value& value) {
  std::string body;
  body.reserve(128);
  json::Writer(body).value(value);
  return HttpResponse::json(200, std::move(body));
}

std::uint16_t http_status(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Invalid: return 400;
    case ErrorCategory::Unauthenticated: return 401;
    case ErrorCategory::Forbidden: return 403;
    case ErrorCategory::NotFound: return 404;
    case ErrorCategory::Conflict: return 409;
    case ErrorCategory::Unavailable: return 503;
    case ErrorCategory::Internal: return 500;
  }
  // A value outside the enumerators is reported as an internal error.
  return 500;
}

ApiError api_error(ErrorCategory category, std::string_view code, std::string message) {
  // The values follow the field order message, code, status. The code is stored as a view, so its
  // text must outlive the error, as a string literal does.
  return {std::move(message), code, http_status(category)};
}

ApiError api_too_large(std::string_view code, std::string message) { return {std::move(message), code, 413}; }
ApiError api_too_many(std::string_view code, std::string message) { return {std::move(message), code, 429}; }

ApiError api_bad_request(std::string_view code, std::string message) {
  return api_error(ErrorCategory::Invalid, code, std::move(message));
}
ApiError api_internal_error(std::string_view code, std::string message) {
  return api_error(ErrorCategory::Internal, code, std::move(message));
}
ApiError invalid_bridge_response_error(std::string message) {
  return api_error(ErrorCategory::Internal, "invalid_bridge_response", std::move(message));
}
ApiError task_not_found_error(std::string message) {
  return api_error(ErrorCategory::NotFound, "task_not_found", std::move(message));
}

ApiError task_error_to_api_error(const TaskError& error) { return to_api_error(error); }

}  // namespace dz::api
