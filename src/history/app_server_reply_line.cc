/*
 * Splits one line in a single pass, building only "id" and "error"; "result" stays a view into the
 * caller's text, which must outlive it.
 */
#include "history/app_server_reply_line.h"

namespace dz::history {

std::optional<ReplyLine> read_reply_line(std::string_view text) {
  json::Reader reader(text);
  ReplyLine line;
  auto kind = reader.peek();
  if (!kind) return std::nullopt;
  if (*kind != json::Kind::Object) {
    auto other = reader.skip_value();
    if (!other || !reader.finish()) return std::nullopt;
    // Valid JSON without an id: the connection's reader skips it, whereas nullopt would end that
    // reader.
    return line;
  }
  if (!reader.begin_object()) return std::nullopt;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "id" || **key == "error") {
      auto value = reader.read_value();
      if (!value) return std::nullopt;
      (**key == "id" ? line.id : line.error) = std::move(*value);
    } else {
      // Otherwise a space after the colon would be counted into the result's start offset.
      if (!reader.peek()) return std::nullopt;  // past the white space
      const std::size_t start = reader.offset();
      if (!reader.skip_value()) return std::nullopt;
      // A repeated key overwrites the earlier value.
      if (**key == "result") line.result = text.substr(start, reader.offset() - start);
    }
  }
  if (!reader.finish()) return std::nullopt;
  return line;
}

}  // namespace dz::history
