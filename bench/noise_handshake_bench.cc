// Complete pairing handshakes per second, both sides in one process, beside
// the floor set by the X25519 work a handshake cannot avoid: per side one
// ephemeral key generation and three DH operations (ee, es, se).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "secure_channel/noise_crypto.h"
#include "secure_channel/noise_handshake_state.h"
#include "secure_channel/pairing.h"

namespace {

dz::StaticKeypair keypair() {
  auto k = dz::generate_static_keypair();
  if (!k) std::abort();
  return *k;
}

dz::PairingClientHello hello() {
  dz::PairingClientHello h;
  h.protocol = "tavrin-e2ee/1";
  h.device_name = "bench phone";
  h.one_time_ticket = std::string(43, 'A');
  return h;
}

// The product path: PairingInitiator and PairingResponder, JSON payloads,
// fingerprints and codes, ending in two sessions.
void BM_PairingHandshake(benchmark::State& state) {
  dz::StaticKeypair phone_key = keypair(), desktop_key = keypair();
  dz::PairingClientHello h = hello();
  for (auto _ : state) {
    auto initiator = dz::new_pairing_initiator(phone_key, desktop_key.public_key());
    auto responder = dz::new_pairing_responder(desktop_key);
    auto m1 = dz::write_phone_prologue(*initiator);
    auto m2 = dz::answer_phone_prologue(*responder, *m1);
    auto phone = dz::complete_phone_handshake(std::move(*initiator), *m2, h);
    auto desktop = dz::complete_desktop_handshake(std::move(*responder), phone->message_3);
    if (!desktop) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(desktop->session.handshake_hash());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingHandshake);

// The bare Noise XX state machines with empty payloads.
void BM_NoiseXx(benchmark::State& state) {
  auto s_i = dz::noise::X25519KeyPair::generate();
  auto s_r = dz::noise::X25519KeyPair::generate();
  std::uint8_t buf[256], payload[256];
  for (auto _ : state) {
    auto i = dz::noise::HandshakeState::create({&dz::noise::pattern_xx(), true, {}, s_i});
    auto r = dz::noise::HandshakeState::create({&dz::noise::pattern_xx(), false, {}, s_r});
    for (int k = 0; k < 3; ++k) {
      auto& w = k % 2 == 0 ? *i : *r;
      auto& rd = k % 2 == 0 ? *r : *i;
      auto n = w.write_message({}, buf);
      if (!n || !rd.read_message(std::span(buf, *n), payload)) state.SkipWithError("handshake failed");
    }
    benchmark::DoNotOptimize(i->split());
    benchmark::DoNotOptimize(r->split());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoiseXx);

// The floor: for both sides, one key generation and three DH operations.
void BM_X25519Floor(benchmark::State& state) {
  auto s_i = dz::noise::X25519KeyPair::generate();
  auto s_r = dz::noise::X25519KeyPair::generate();
  auto pub_i = dz::noise::X25519PublicKey::from_bytes(s_i->public_key());
  auto pub_r = dz::noise::X25519PublicKey::from_bytes(s_r->public_key());
  dz::noise::SecretKey32 out;
  for (auto _ : state) {
    auto e_i = dz::noise::X25519KeyPair::generate();
    auto e_r = dz::noise::X25519KeyPair::generate();
    // Each side parses the other's ephemeral key once, as the handshake does.
    auto pe_i = dz::noise::X25519PublicKey::from_bytes(e_i->public_key());
    auto pe_r = dz::noise::X25519PublicKey::from_bytes(e_r->public_key());
    bool ok = e_i->dh(*pe_r, out) && e_i->dh(*pub_r, out) && s_i->dh(*pe_r, out) &&  // initiator: ee es se
              e_r->dh(*pe_i, out) && s_r->dh(*pe_i, out) && e_r->dh(*pub_i, out);   // responder: ee es se
    if (!ok) state.SkipWithError("dh failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Floor);

void BM_X25519Dh(benchmark::State& state) {
  auto a = dz::noise::X25519KeyPair::generate();
  auto b = dz::noise::X25519PublicKey::from_bytes(dz::noise::X25519KeyPair::generate()->public_key());
  dz::noise::SecretKey32 out;
  for (auto _ : state) benchmark::DoNotOptimize(a->dh(*b, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Dh);

void BM_X25519Generate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dz::noise::X25519KeyPair::generate());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Generate);

}  // namespace

BENCHMARK_MAIN();
