// The daemon's reader of the task bridge's standard output: bytes cut into
// lines at each line feed as PipeReader::read_line cuts them (a last line
// without one is a line too), each line through the reader's gate
// (read_bridge_reply_line: the carriage return, UTF-8, one strict reply).
// The reader stops at the first line the gate refuses, as the client does.
// Any input must end in a reply or a refusal, never a crash; a reply that
// was read must write back to a line that passes the gate and reads the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/bridge_protocol.h"
#include "wsl_bridge/bridge_reply.h"

namespace {

using namespace dz::wsl_bridge;

void check(bool ok) {
  if (!ok) std::abort();
}

// False when the reader stops at this line.
bool on_line(std::string_view line) {
  auto reply = read_bridge_reply_line(line);
  if (!reply) return false;
  std::string once;
  write_bridge_response_json(*reply, once);
  check(once.find('\n') == std::string::npos);
  auto again = read_bridge_reply_line(once);
  check(again.ok() && *again == *reply);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const void* lf = std::memchr(input.data(), '\n', input.size());
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input.data()) : input.size();
    // Longer lines end the reader before the gate (TooLong).
    if (end > kBridgeMaxLineBytes) return 0;
    if (!on_line(input.substr(0, end))) return 0;
    input.remove_prefix(lf ? end + 1 : end);
  }
  return 0;
}
