#include "api/api_error.h"

namespace dz::api {

HttpResponse api_error_response(const ApiError& error) {
  // Written in the sorted-key order of a value map: error, message, ok.
  std::string body;
  body.reserve(128);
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

ApiError api_bad_request(std::string_view code, std::string message) { return {std::move(message), code, 400}; }
ApiError api_internal_error(std::string_view code, std::string message) { return {std::move(message), code, 500}; }
ApiError invalid_bridge_response_error(std::string message) {
  return {std::move(message), "invalid_bridge_response", 500};
}
ApiError task_not_found_error(std::string message) { return {std::move(message), "task_not_found", 404}; }

ApiError task_error_to_api_error(const TaskError& error) {
  switch (error.kind) {
    case TaskError::Kind::NotFound: return {error.display(), "task_not_found", 404};
    case TaskError::Kind::DuplicateSession: return {error.display(), "duplicate_session", 400};
    case TaskError::Kind::Runtime: return {error.display(), "task_runtime_failed", 503};
    case TaskError::Kind::Persistence: return {error.display(), "task_persistence_failed", 500};
  }
  return {error.display(), "task_persistence_failed", 500};
}

}  // namespace dz::api
