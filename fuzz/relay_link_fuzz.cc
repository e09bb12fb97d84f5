// The relay link's receiving side: the relay frame decoder, and a run of
// relay messages handed to the peer map as the link hands them, with echo
// sessions for the peers it opens. The input is a sequence of messages,
// each a 2-byte header (top bit: text; the rest: length) and its bytes.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "echo_session.h"
#include "remote_relay/relay_peer_map.h"

namespace {


void check_round_trip(std::span<const std::uint8_t> bytes) {
  auto frame = dz::relay::decode_relay_frame(bytes);
  if (!frame) return;
  std::vector<std::uint8_t> again = dz::relay::encode_relay_frame(*frame);
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip({data, size});
  boost::asio::io_context ioc;
  auto outbound = std::make_shared<dz::remote_relay::OutboundQueue>(dz::remote_relay::kOutboundQueueFrames,
                                                                  dz::remote_relay::kOutboundCloseFrames);
  {
    dz::remote_relay::RelayPeerMap peers(ioc.get_executor(), outbound, dz::fuzz::echo_session,
                                         dz::remote_relay::kMaxRelayPeers);
    std::size_t at = 0;
    while (at + 2 <= size) {
      const bool text = (data[at] & 0x80) != 0;
      std::size_t length = (static_cast<std::size_t>(data[at] & 0x7f) << 8) | data[at + 1];
      at += 2;
      length = std::min(length, size - at);
      std::span<const std::uint8_t> message(data + at, length);
      at += length;
      check_round_trip(message);
      auto refused = peers.handle_message(text, message);
      // A refusal ends the link; nothing after it is read.
      if (refused) break;
      ioc.poll();
      // The link's writer: whatever the peers and the map queued goes out.
      while (auto frame = outbound->try_pop()) (void)dz::relay::encode_relay_frame(*frame);
    }
  }
  // The link's end: every peer's input ends and the sessions finish.
  outbound->close();
  ioc.poll();
  return 0;
}
