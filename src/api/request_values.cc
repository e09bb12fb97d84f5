/*
 * Reads JSON values through a Reader and hands its first failure straight back to the caller. The
 * optional readers differ only in the typed read they pass to read_nullable, which tests for null
 * before calling it.
 */
#include "api/request_values.h"

#include <utility>

namespace dz::api {

namespace {
// Null gives none; anything else is read by `read`.
template <class Read>
auto read_nullable(json::Reader& r, Read read)
    -> json::ReadResult<std::optional<typename decltype(read(r))::value_type>> {
  using T = typename decltype(read(r))::value_type;
  auto null = r.try_null();
  if (!null) return std::move(null).failure();
  // Null is a success holding an empty optional, which callers can tell from a failed read.
  if (*null) return std::optional<T>();
  auto v = read(r);
  if (!v) return std::move(v).failure();
  return std::optional<T>(std::move(*v));
}
}  // namespace

json::ReadResult<std::optional<std::string>> read_optional_string(json::Reader& r) {
  return read_nullable(r, [](json::Reader& x) { return x.read_string(); });
}

json::ReadResult<std::optional<std::int64_t>> read_optional_i64(json::Reader& r) {
  return read_nullable(r, [](json::Reader& x) { return x.read_i64(); });
}

json::ReadResult<std::optional<std::uint64_t>> read_optional_u64(json::Reader& r) {
  return read_nullable(r, [](json::Reader& x) { return x.read_u64(); });
}

json::ReadResult<std::vector<std::string>> read_string_list(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  // Checked before the array is opened, so null or an object is reported as a type error naming a
  // sequence.
  if (*kind != json::Kind::Array) return fail(r.type_error("a sequence"));
  auto b = r.begin_array();
  if (!b) return std::move(b).failure();
  std::vector<std::string> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).failure();
    // An empty array ends here at once with an empty list; a non-string element instead fails the
    // whole read.
    if (!*more) return out;
    auto s = r.read_string();
    if (!s) return std::move(s).failure();
    out.push_back(std::move(*s));
  }
}

}  // namespace dz::api
