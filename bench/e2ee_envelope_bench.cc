// Seal and open throughput of control envelopes over an established
// session: one side seals (JSON writer + ChaCha20-Poly1305), the other opens
// (decryption + strict envelope reader + validation), for a 1 KiB and a
// 60 KiB envelope.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "control/control_envelope.h"
#include "e2ee_sessions.h"
#include "secure_channel/pairing.h"

namespace {

using Sessions = dz::bench::ConnectedSessions;

Sessions connect() { return dz::bench::connect_sessions(); }

// An acknowledge envelope whose compact JSON is `size` bytes.
dz::control::ControlEnvelope envelope_of(std::size_t size) {
  dz::control::ControlEnvelope e = dz::control::new_control_envelope(dz::control::Acknowledge{""});
  std::string json;
  (void)dz::control::write_control_envelope_json(e, json);
  e.body = dz::control::Acknowledge{std::string(size - json.size(), 'x')};
  return e;
}

void BM_SealOpen(benchmark::State& state) {
  Sessions s = connect();
  dz::control::ControlEnvelope e = envelope_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = dz::seal_control_envelope(s.phone, e);
    auto opened = dz::open_control_envelope(s.desktop, *sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->sent_at_ms);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(60 * 1024);

// The transport cipher alone, for comparison.
void BM_EncryptDecrypt(benchmark::State& state) {
  Sessions s = connect();
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    auto m = dz::encrypt_message(s.phone, plain);
    auto p = dz::decrypt_message(s.desktop, *m);
    if (!p) state.SkipWithError("decrypt failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptDecrypt)->Arg(1024)->Arg(60 * 1024);

}  // namespace

BENCHMARK_MAIN();
