// Both ends of one encrypted channel, made by the real pairing handshake in
// process, for the benchmarks of the channel and of peer sessions.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "secure_channel/pairing.h"

namespace dz::bench {

struct ConnectedSessions {
  E2eeSession phone;
  E2eeSession desktop;
  PairedPeer phone_peer;  // what the desktop learned about the phone
};

inline ConnectedSessions connect_sessions() {
  auto phone_key = generate_static_keypair();
  auto desktop_key = generate_static_keypair();
  auto initiator = new_pairing_initiator(*phone_key, desktop_key->public_key());
  auto responder = new_pairing_responder(*desktop_key);
  PairingClientHello h;
  h.protocol = "tavrin-e2ee/1";
  h.device_name = "bench phone";
  h.one_time_ticket = std::string(43, 'A');
  auto m1 = write_phone_prologue(*initiator);
  auto m2 = answer_phone_prologue(*responder, *m1);
  auto phone = complete_phone_handshake(std::move(*initiator), *m2, h);
  auto desktop = complete_desktop_handshake(std::move(*responder), phone->message_3);
  if (!desktop) std::abort();
  return {std::move(phone->session), std::move(desktop->session), std::move(desktop->phone)};
}

}  // namespace dz::bench
