// ApiError and the responses of the local API: the error envelope
// {"error":code,"message":text,"ok":false}, successful JSON bodies, the
// TaskError table (RFC 3339 time texts come from platform/rfc3339.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "control/json.h"
#include "control/task_error.h"
#include "platform/error_category.h"
#include "platform/rfc3339.h"

namespace dz::api {

struct ApiError {
  std::string message;
  std::string_view code;  // stable snake_case code
  std::uint16_t status = 500;
};

HttpResponse api_error_response(const ApiError& error);
/// A successful JSON body (status 200) from already-written compact JSON.
HttpResponse json_response(std::string body);
/// A successful JSON body from a value map (keys sorted at every level).
HttpResponse json_response(const json::Value& value);

/// The HTTP door's one mapping from an error category to a status.
std::uint16_t http_status(ErrorCategory category);
/// An error with the status of its category.
ApiError api_error(ErrorCategory category, std::string_view code, std::string message);
/// A component error as the HTTP door reports it: the status of its
/// category, its stable code and its display text. Any error type with
/// category(), code() and display() fits (TaskError, DeviceRegistryError).
template <typename E>
ApiError to_api_error(const E& error) {
  return api_error(error.category(), error.code(), error.display());
}

/// The door's own limits, which no component error has a category for: a
/// body or text past its bound (413) and a resource whose per-client places
/// are all taken (429). Their statuses live here beside the mapping.
ApiError api_too_large(std::string_view code, std::string message);
ApiError api_too_many(std::string_view code, std::string message);

ApiError api_bad_request(std::string_view code, std::string message);
ApiError api_internal_error(std::string_view code, std::string message);
ApiError invalid_bridge_response_error(std::string message);
ApiError task_not_found_error(std::string message);
ApiError task_error_to_api_error(const TaskError& error);

}  // namespace dz::api
