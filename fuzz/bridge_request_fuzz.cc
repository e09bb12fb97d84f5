// The bridge program's request reader under whatever the daemon's end of
// the pipe may carry: bytes cut into lines as they arrive in pieces, each
// line read into a request to run, a refusal or a logged drop, then the
// engine's own checks of the values it would hand to tmux. Any input must
// end in one of those, never a crash; a request that runs must carry the
// protocol and a UUID id and write back to a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/bridge_engine.h"
#include "bridge/request_reader.h"
#include "bridge/task_checks.h"
#include "bridge/text.h"
#include "control/unicode_text.h"
#include "platform/random.h"
#include "wsl_bridge/bridge_protocol.h"

namespace {

using namespace dz;
using namespace dz::bridge;

void check(bool ok) {
  if (!ok) std::abort();
}

// The checks the engine runs before anything reaches tmux or the disk.
void engine_checks(const wsl_bridge::BridgeCommand& command) {
  (void)BridgeEngine::input_lane(command);
  std::visit(
      [](const auto& c) {
        if constexpr (requires { c.session; }) (void)check_session_name(c.session);
        if constexpr (requires { c.spec; }) {
          (void)check_session_name(c.spec.session);
          (void)agent_command_line(c.spec);
        }
        if constexpr (requires { c.key; }) (void)tmux_key_name(c.key);
        if constexpr (requires { c.text; }) {
          std::string stripped = strip_paste_markers(c.text);
          check(stripped.size() <= c.text.size());
        }
        if constexpr (requires { c.payload_base64; }) (void)decode_base64(c.payload_base64);
      },
      command);
}

void on_line(std::string_view line) {
  ReadRequest read = read_request_line(line);
  if (auto* run = std::get_if<RunRequest>(&read)) {
    const wsl_bridge::BridgeRequest& request = run->request;
    check(request.protocol == wsl_bridge::kBridgeProtocol && is_uuid_text(request.id));
    std::string once;
    wsl_bridge::write_bridge_request_json(request, once);
    auto again = wsl_bridge::read_bridge_request(once);
    check(again.ok() && *again == request);
    engine_checks(request.command);
  } else if (auto* refused = std::get_if<RefuseRequest>(&read)) {
    check(!refused->id.empty() && refused->id.size() <= kMaxEchoedIdBytes);
  } else {
    check(is_valid_utf8(std::get<IgnoreRequest>(read).why));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestLines lines(on_line, [] {});
  // The pipe delivers the stream in pieces; the cut points follow from the
  // input's length so that every input replays exactly.
  std::size_t piece = size % 3 == 0 ? size : 1 + size % 61;
  for (std::size_t at = 0; at < size; at += piece) lines.feed(input.substr(at, piece));
  return 0;
}
