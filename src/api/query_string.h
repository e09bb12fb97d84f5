// Query strings of the local API's GET routes, every one read here as
// form-encoded text: pairs split at "&" and "=", "+" is a space, %XX
// escapes decoded. Browsers and form libraries write a space as "+", and
// the route ids and session names the routes read never hold a plus sign;
// a number that may carry one (GET /api/events' "limit") takes the space a
// "+" written in the URL becomes as that sign. Keys a route does not read
// are ignored; a key it reads that comes twice is refused with a plain-text
// 400, as for every query the framework rejects.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "platform/result.h"

namespace dz::api {

/// Decodes one form-encoded component ("+" a space, %XX a byte); an escape
/// without two hexadecimal digits stays as written.
std::string form_decode(std::string_view text);

/// The values of `keys` in `query` (the part after "?"), in the order of
/// `keys`; none for a key that is absent. A key given twice gives the 400
/// answer "Failed to deserialize query string: duplicate field `<key>`".
Result<std::vector<std::optional<std::string>>, HttpResponse> read_query_fields(
    std::string_view query, std::span<const std::string_view> keys);

}  // namespace dz::api
