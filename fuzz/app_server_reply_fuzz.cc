// The reader of one line of the Codex app-server's output: the input is the
// line (without its line feed). Any input must read as a reply or be
// refused, never crash. The reader builds only "id" and "error" and passes
// over the rest, so it is held to the same line built whole: every line
// that builds must be read, to the same "id" and "error" and to a "result"
// text that builds to the built line's "result" (the later of repeated
// keys, both ways); a line that was read must at least be one value by the
// syntax check, and its "result" text a value of its own within the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "control/json.h"
#include "history/app_server_reply_line.h"

namespace {

using namespace dz;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<json::Value> built(std::string_view text) {
  json::Reader r(text);
  auto value = r.read_value();
  if (!value || !r.finish()) return std::nullopt;
  return std::move(*value);
}

bool one_value(std::string_view text) {
  json::Reader r(text);
  return r.skip_value() && r.finish();
}

// The built object's member, or nullopt (also when it is no object).
std::optional<json::Value> member(const json::Value& tree, const char* key) {
  const json::Value::Object* object = tree.as_object();
  if (object == nullptr) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<history::ReplyLine> line = history::read_reply_line(text);
  if (line) {
    check(one_value(text));
    if (line->result) {
      check(line->result->data() >= text.data() &&
            line->result->data() + line->result->size() <= text.data() + text.size());
      check(one_value(*line->result));
    }
  }
  std::optional<json::Value> tree = built(text);
  if (!tree) return 0;
  check(line.has_value());
  check(line->id == member(*tree, "id"));
  check(line->error == member(*tree, "error"));
  std::optional<json::Value> result = member(*tree, "result");
  check(line->result.has_value() == result.has_value());
  if (result) check(built(*line->result) == result);
  return 0;
}
