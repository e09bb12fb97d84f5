// The control envelope's JSON cost beside a reference on the same bytes:
// RapidJSON's SAX reader (with a handler that keeps nothing) and its
// Writer<StringBuffer>. Both sides run alternately in one benchmark (see
// paired_run.h), so the ratio holds from machine to machine.
//
// The reference reader runs with kParseValidateEncodingFlag: ours refuses
// bad UTF-8 in every string it reads, and a reference that skipped that
// check would be measuring less work on the same bytes.
//
// Goals: reading the heartbeat envelope into its record within 2x of the
// reference's SAX parse; writing it within 1.5x of the reference writer.
// Figures: a 61,440-byte envelope whose bulk sits under a key our reader
// skips (nested objects and long strings, so the skip path is measured),
// and writing a 61,440-byte envelope of free text.
#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string>

#include "bench_goal.h"
#include "control/control_envelope.h"
#include "paired_run.h"

namespace {

using dz::bench::Goal;
using dz::control::ControlEnvelope;

// 256 heartbeats take some 100 us: long enough for the clock, short
// enough that a burst of another process rarely covers only one half.
constexpr std::size_t kSmallBatch = 256;
constexpr std::size_t kLargeBatch = 4;

ControlEnvelope heartbeat() {
  ControlEnvelope e;
  e.protocol = std::string(dz::control::E2EE_PROTOCOL);
  e.message_id = "0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e";
  e.sent_at_ms = 1700000000000;
  e.body = dz::control::Heartbeat{};
  return e;
}

std::string heartbeat_json() {
  std::string out;
  (void)dz::control::write_control_envelope_json(heartbeat(), out);
  return out;
}

// An envelope of exactly `size` bytes: {"protocol":..,"messageId":..,
// "sentAtMs":..,"bulk":[{"k":"....","n":[1,2,{"x":"..."}]},...],"body":..}.
std::string large_envelope(std::size_t size) {
  std::string head =
      R"({"protocol":"tavrin-e2ee/1","messageId":"0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e","sentAtMs":1700000000000,"bulk":[)";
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

// The least a SAX consumer can do: accept every event.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

// One reference reader reused across parses, as a server would keep it
// (its token stack then stays allocated).
class ReferenceParser {
 public:
  bool parse(const std::string& doc) {
    rapidjson::StringStream in(doc.c_str());
    NullHandler handler;
    return !reader_.Parse<rapidjson::kParseValidateEncodingFlag>(in, handler).IsError();
  }

 private:
  rapidjson::Reader reader_;
};

void report_throughput(benchmark::State& state, const dz::bench::PairedFigures& f, std::size_t doc_bytes,
                       std::size_t batch) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * doc_bytes));
  state.counters["ns_per_op"] = f.subject_ns;
  state.counters["reference_ns_per_op"] = f.baseline_ns;
}

// Reads `doc` as an envelope and with the reference, alternately; nullopt
// (the benchmark stopped with an error) when either refuses it.
std::optional<dz::bench::PairedFigures> parse_beside_reference(benchmark::State& state, const std::string& doc,
                                                               std::size_t batch) {
  ReferenceParser reference;
  if (!dz::control::parse_control_envelope(doc) || !reference.parse(doc)) {
    state.SkipWithError("the envelope does not parse");
    return std::nullopt;
  }
  const auto f = dz::bench::run_paired(
      state, batch,
      [&] {
        auto e = dz::control::parse_control_envelope(doc);
        benchmark::DoNotOptimize(e);
      },
      [&] { benchmark::DoNotOptimize(reference.parse(doc)); });
  report_throughput(state, f, doc.size(), batch);
  return f;
}

void BM_ParseHeartbeat(benchmark::State& state) {
  const auto f = parse_beside_reference(state, heartbeat_json(), kSmallBatch);
  if (!f) return;
  dz::bench::report_goal(state, "heartbeat envelope read into its record vs reference SAX parse", f->ratio, 2.0,
                         Goal::at_most);
}
BENCHMARK(BM_ParseHeartbeat)->UseManualTime();

void BM_ParseLarge(benchmark::State& state) {
  const auto f = parse_beside_reference(state, large_envelope(61440), kLargeBatch);
  if (!f) return;
  dz::bench::report_figure(state, "61,440-byte envelope read vs reference SAX parse", f->ratio);
}
BENCHMARK(BM_ParseLarge)->UseManualTime();

// The reference writer writes the same document by hand, as the envelope
// writer does from the record. Its Writer is kept and reset between
// documents, as a server would keep it (a new one allocates its level
// stack on first use).
class ReferenceWriter {
 public:
  ReferenceWriter() : writer_(buffer_) {}
  rapidjson::Writer<rapidjson::StringBuffer>& begin() {
    buffer_.Clear();
    writer_.Reset(buffer_);
    return writer_;
  }
  std::string_view text() const { return {buffer_.GetString(), buffer_.GetSize()}; }

 private:
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

void write_reference_heartbeat(const ControlEnvelope& e, ReferenceWriter& ref) {
  rapidjson::Writer<rapidjson::StringBuffer>& w = ref.begin();
  w.StartObject();
  w.Key("protocol", 8);
  w.String(e.protocol.data(), static_cast<rapidjson::SizeType>(e.protocol.size()));
  w.Key("messageId", 9);
  w.String(e.message_id.data(), static_cast<rapidjson::SizeType>(e.message_id.size()));
  w.Key("sentAtMs", 8);
  w.Int64(e.sent_at_ms);
  w.Key("body", 4);
  w.StartObject();
  w.Key("type", 4);
  w.String("heartbeat", 9);
  w.EndObject();
  w.EndObject();
}

void BM_WriteHeartbeat(benchmark::State& state) {
  const ControlEnvelope e = heartbeat();
  std::string out;
  ReferenceWriter ref;
  (void)dz::control::write_control_envelope_json(e, out);
  write_reference_heartbeat(e, ref);
  if (out != ref.text()) {
    state.SkipWithError("the reference writer does not write the same bytes");
    return;
  }
  const auto f = dz::bench::run_paired(
      state, kSmallBatch,
      [&] {
        out.clear();
        (void)dz::control::write_control_envelope_json(e, out);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        write_reference_heartbeat(e, ref);
        benchmark::DoNotOptimize(ref.text().data());
      });
  report_throughput(state, f, out.size(), kSmallBatch);
  dz::bench::report_goal(state, "heartbeat envelope write vs reference writer", f.ratio, 1.5, Goal::at_most);
}
BENCHMARK(BM_WriteHeartbeat)->UseManualTime();

// Writing 61,440 bytes of envelope: the body's free text dominates, as in a
// terminal scrollback chunk.
void BM_WriteLarge(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 61000; ++i) {
    text += "line " + std::to_string(i) + "\t\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\" path/to/file\n";
  }
  text.resize(61000);
  std::string out;
  ReferenceWriter ref;
  auto ours = [&] {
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
  };
  auto reference = [&] {
    rapidjson::Writer<rapidjson::StringBuffer>& w = ref.begin();
    w.StartObject();
    w.Key("protocol", 8);
    w.String("tavrin-e2ee/1", 13);
    w.Key("messageId", 9);
    w.String("0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e", 36);
    w.Key("sentAtMs", 8);
    w.Int64(1700000000000);
    w.Key("text", 4);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    w.EndObject();
    benchmark::DoNotOptimize(ref.text().data());
  };
  ours();
  reference();
  if (out != ref.text()) {
    state.SkipWithError("the reference writer does not write the same bytes");
    return;
  }
  const auto f = dz::bench::run_paired(state, kLargeBatch, ours, reference);
  report_throughput(state, f, out.size(), kLargeBatch);
  dz::bench::report_figure(state, "61,440-byte envelope write vs reference writer", f.ratio);
}
BENCHMARK(BM_WriteLarge)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
