/*
 * Turns a writer callback into a response: the callback fills one string through a json::Writer
 * whose scope ends before the string is moved out.
 */
#include "api/api_records.h"

#include <string>

#include "api/api_error.h"

namespace dz::api {

void write_task_status_field(json::Writer& w, TaskStatus status) {
  w.key("status");
  w.string(wire_name(status));
}

HttpResponse written_json_response(json::FunctionRef<void(json::Writer&)> write, json::Writer::Keys keys) {
  std::string body;
  body.reserve(128);
  {
    json::Writer w(body, keys);
    write(w);
  }
  return json_response(std::move(body));
}

}  // namespace dz::api
