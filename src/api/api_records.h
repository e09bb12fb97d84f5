// Pieces of the local API's answers shared by several modules: the "status"
// field of task answers, and a body written straight into a response.
#pragma once

#include "api/http_types.h"
#include "control/json.h"
#include "control/task_records.h"

namespace dz::api {

/// Writes the key "status" and the wire text of `status`.
void write_task_status_field(json::Writer& w, TaskStatus status);

/// A 200 answer whose body `write` puts down. With Keys::Sorted every
/// object's keys come out in ascending byte order, the order of the answers
/// the desktop client has always received as value maps, whatever order
/// `write` (or a record writer it calls) puts them down in.
HttpResponse written_json_response(json::FunctionRef<void(json::Writer&)> write,
                                   json::Writer::Keys keys = json::Writer::Keys::AsCalled);

}  // namespace dz::api
