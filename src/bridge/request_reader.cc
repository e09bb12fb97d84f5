/*
 * Turns raw bytes into lines and lines into one of three outcomes. Input may be split anywhere:
 * the unfinished tail stays in the buffer until a later feed completes it.
 */
#include "bridge/request_reader.h"

#include "bridge/text.h"
#include "platform/random.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::bridge {

void RequestLines::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buffer_.data() + start, nl - start);
    // This line feed ends a line already reported as over-long, so its last piece is dropped
    // without a second report.
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > wsl_bridge::kBridgeMaxLineBytes) {
      on_over_long_();
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // The view points into buffer_, so it is valid only during the callback, which must not call
    // feed() on this object.
    on_line_(line);
  }
  // Erasing once after the loop keeps the views and `start` valid while lines are handed out.
  // After "a\nb\nc" only "c" remains.
  buffer_.erase(0, start);
  // The line limit plus a carriage return: anything longer without a line
  // feed can only be an over-long line, whose rest is skipped up to the
  // next line feed.
  if (buffer_.size() > wsl_bridge::kBridgeMaxLineBytes + 1) {
    on_over_long_();
    buffer_.clear();
    discarding_ = true;
  }
}

ReadRequest read_request_line(std::string_view line) {
  auto request = wsl_bridge::read_bridge_request(line);
  // Even when a line can't be parsed, its id may be recoverable, and then the sender gets a
  // refusal instead of silence.
  if (!request) {
    std::string id = wsl_bridge::salvage_request_id(line);
    if (id.empty() || id.size() > kMaxEchoedIdBytes) {
      return IgnoreRequest{"ignored an unreadable request: " + repair_utf8(request.error().display())};
    }
    return RefuseRequest{std::move(id), fault(Errc::InvalidRequest, request.error().display())};
  }
  if (request->protocol != wsl_bridge::kBridgeProtocol || !is_uuid_text(request->id)) {
    if (request->id.empty() || request->id.size() > kMaxEchoedIdBytes) {
      return IgnoreRequest{"ignored a request with an unusable id"};
    }
    return RefuseRequest{std::move(request->id), fault(Errc::UnsupportedProtocol)};
  }
  return RunRequest{std::move(*request)};
}

}  // namespace dz::bridge
