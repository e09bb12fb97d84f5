// The data of every control message type. The first byte picks the type
// (modulo 48), the rest is its "data" value. Whatever the bytes, reading
// ends in a message or a read error, never a crash; the data read with its
// type first and the data held before its type give the same message when
// both succeed; and a message that was read writes back to bytes that read
// again to the same message and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "control/control_envelope.h"
#include "control/messages.h"

namespace {

using dz::control::ControlMessage;

std::optional<ControlMessage> read_body(const std::string& body) {
  dz::json::Reader r(body);
  auto m = dz::control::read_control_message_json(r);
  if (!m || !r.finish()) return std::nullopt;
  return std::move(*m);
}

std::string write_body(const ControlMessage& m) {
  std::string out;
  dz::json::Writer w(out);
  dz::control::write_control_message_json(m, w);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string name(dz::control::kMessageTypeNames[data[0] % dz::control::kMessageTypeCount]);
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);

  // Only one whole JSON value may stand in for the data, so that the bytes
  // cannot reach outside it and change the framing around it.
  dz::json::Reader check(value);
  if (!check.skip_value() || !check.finish()) return 0;

  std::optional<ControlMessage> type_first = read_body(R"({"type":")" + name + R"(","data":)" + value + "}");
  std::optional<ControlMessage> data_first = read_body(R"({"data":)" + value + R"(,"type":")" + name + R"("})");
  if (type_first && data_first && !(*type_first == *data_first)) std::abort();

  for (const std::optional<ControlMessage>& m : {type_first, data_first}) {
    if (!m) continue;
    std::string once = write_body(*m);
    std::optional<ControlMessage> again = read_body(once);
    if (!again || !(*again == *m)) std::abort();
    if (write_body(*again) != once) std::abort();
  }
  return 0;
}
