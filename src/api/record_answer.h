// A 200 answer written from a field table (control/record_fields.h), keys in
// table order. Include from .cc files only.
#pragma once

#include "api/api_records.h"
#include "control/record_fields.h"

namespace dz::api {

template <class T, class Table>
HttpResponse record_answer(const T& answer, const Table& table) {
  return written_json_response([&](json::Writer& w) { control::fields::write_fields(w, answer, table); });
}

}  // namespace dz::api
