// Parse and write throughput of control envelopes: a heartbeat, and a
// 61,440-byte envelope whose bulk sits under a key the reader skips (nested
// objects and long strings), so the skip path is measured too.
#include <benchmark/benchmark.h>

#include <string>

#include "control/control_envelope.h"

namespace {

using dz::control::ControlEnvelope;

std::string heartbeat_json() {
  ControlEnvelope e = dz::control::new_control_envelope(dz::control::Heartbeat{});
  std::string out;
  (void)dz::control::write_control_envelope_json(e, out);
  return out;
}

// An envelope of exactly `size` bytes: {"protocol":..,"messageId":..,
// "sentAtMs":..,"bulk":[{"k":"....","n":[1,2,{"x":"..."}]},...],"body":..}.
std::string large_envelope(std::size_t size) {
  std::string head = R"({"protocol":"tavrin-e2ee/1","messageId":"0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e","sentAtMs":1700000000000,"bulk":[)";
  std::string tail = R"(],"body":{"type":"heartbeat"}})";
  std::string item = R"({"k":")" + std::string(200, 'a') + R"(\n\u00e9 \"q\"","n":[1,-2.5e3,true,null,{"x":")" +
                     std::string(100, 'b') + R"("}]})";
  std::string out = head;
  while (out.size() + item.size() + 1 + tail.size() < size) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  // Pad with a final string element to hit the size exactly.
  std::size_t room = size - out.size() - tail.size();
  if (room >= 3) {
    if (out.size() > head.size()) {
      out += ',';
      --room;
    }
    out += '"' + std::string(room - 2, 'p') + '"';
  }
  out += tail;
  return out;
}

void BM_ParseHeartbeat(benchmark::State& state) {
  std::string doc = heartbeat_json();
  for (auto _ : state) {
    auto e = dz::control::parse_control_envelope(doc);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ParseLarge(benchmark::State& state) {
  std::string doc = large_envelope(61440);
  if (!dz::control::parse_control_envelope(doc)) state.SkipWithError("large envelope does not parse");
  for (auto _ : state) {
    auto e = dz::control::parse_control_envelope(doc);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteHeartbeat(benchmark::State& state) {
  ControlEnvelope e = dz::control::new_control_envelope(dz::control::Heartbeat{});
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)dz::control::write_control_envelope_json(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// Writing 61,440 bytes of envelope: the body's free text dominates, as in a
// terminal scrollback chunk.
void BM_WriteLarge(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + "\t\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\" path/to/file\n";
  text.resize(61000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    dz::json::Writer w(out);
    w.begin_object();
    w.key("protocol");
    w.string("tavrin-e2ee/1");
    w.key("messageId");
    w.string("0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e");
    w.key("sentAtMs");
    w.i64(1700000000000);
    w.key("text");
    w.string(text);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

BENCHMARK(BM_ParseHeartbeat);
BENCHMARK(BM_ParseLarge);
BENCHMARK(BM_WriteHeartbeat);
BENCHMARK(BM_WriteLarge);

}  // namespace

BENCHMARK_MAIN();
