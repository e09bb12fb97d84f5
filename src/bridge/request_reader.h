// The bridge program's request reader: bytes from the daemon cut into
// request lines, and each line read into a request to run, a refusal to
// answer, or nothing (a line whose id cannot be echoed is only logged).
// Knows nothing of threads or tmux; stdio_server feeds it and runs what it
// yields. Plain values; one RequestLines per input stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/bridge_error.h"
#include "wsl_bridge/bridge_command.h"

namespace dz::bridge {

/// Splits a byte stream into lines at line feeds (a carriage return before
/// one is dropped). Blank lines are skipped; a line over the protocol's
/// line limit is dropped whole, even when it arrives in many pieces, and
/// reported once; at most one line limit of bytes is ever held.
class RequestLines {
 public:
  /// `on_line` gets every line in order; `on_over_long` is told of each
  /// dropped one. Both run inside feed().
  RequestLines(std::function<void(std::string_view)> on_line, std::function<void()> on_over_long)
      : on_line_(std::move(on_line)), on_over_long_(std::move(on_over_long)) {}

  void feed(std::string_view bytes);

 private:
  std::function<void(std::string_view)> on_line_;
  std::function<void()> on_over_long_;
  std::string buffer_;
  bool discarding_ = false;  // inside an over-long line
};

/// A request line that reads and carries the protocol and a UUID id.
struct RunRequest {
  wsl_bridge::BridgeRequest request;
};
/// A line to refuse: its id could be recovered and is short enough to echo.
struct RefuseRequest {
  std::string id;
  BridgeFault fault;
};
/// A line that cannot be answered; `why` is for the log (valid UTF-8).
struct IgnoreRequest {
  std::string why;
};
using ReadRequest = std::variant<RunRequest, RefuseRequest, IgnoreRequest>;

/// Ids longer than this are not echoed: the refusal must fit on one line.
inline constexpr std::size_t kMaxEchoedIdBytes = 256;

/// Reads one line (without its line feed) as the bridge answers it.
ReadRequest read_request_line(std::string_view line);

}  // namespace dz::bridge
