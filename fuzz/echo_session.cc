/*
 * Echoes one frame at a time, awaiting each send before the next read.
 */
#include "echo_session.h"

namespace dz::fuzz {

Task<Result<void, PeerSessionError>> echo_session(PeerTransport& transport) {
  for (;;) {
    auto frame = co_await transport.next_frame();
    // A failed read, like an empty frame, ends the session as success.
    if (!frame || !frame->has_value()) co_return Result<void, PeerSessionError>{};
    auto sent = co_await transport.send_frame(std::move(**frame));
    if (!sent) co_return Result<void, PeerSessionError>{};
  }
}

}  // namespace dz::fuzz
