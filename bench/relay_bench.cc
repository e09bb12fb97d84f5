// The relay client's cost, side by side in one run, against the test relay
// on loopback:
//  - the round trip of one sealed-size frame from a phone through the relay
//    to the desktop and back, with our relay client (and an echo session)
//    at the desktop end, against a bare WebSocket echo standing in for the
//    desktop, the two asked in turn. Goal: the median of the pairs' ratios
//    (ours over bare) at most kRoundTripVsBare; the difference of the
//    medians (added_p50_us) and its share of the former absolute 100 us
//    (added_vs_100us) are reported beside it;
//  - frames per second through the link with 100 phones at once, against
//    the same bare echo;
//  - a heartbeat's round trip through serve's relay client and the test
//    relay, against the same through serve's local endpoint, in turn (a
//    figure in the table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "percentile.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "serve_phone.h"
#include "remote_relay/remote_relay.h"
#include "remote_relay/test_relay.h"

namespace {

// The round trip with our relay client is at most 1.5 times the bare
// echo's on the same relay. Measured at 1.20-1.24 (client adding 26-33 us
// to a 116-124 us bare round trip); 1.5 fails once the client adds half a
// bare round trip, about 60 us here, below the former absolute 100 us.
constexpr double kRoundTripVsBare = 1.5;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::bench::percentile;
using dz::use_tuple;
using Ws = websocket::stream<beast::tcp_stream>;

dz::Task<dz::Result<void, dz::PeerSessionError>> echo_session(dz::PeerTransport& transport) {
  for (;;) {
    auto frame = co_await transport.next_frame();
    if (!frame || !frame->has_value()) co_return dz::Result<void, dz::PeerSessionError>{};
    auto sent = co_await transport.send_frame(std::move(**frame));
    if (!sent) co_return dz::Result<void, dz::PeerSessionError>{};
  }
}

dz::Task<std::unique_ptr<Ws>> open_socket(std::uint16_t port, std::string target, std::string bearer = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(at, use_tuple);
  if (cec) co_return nullptr;
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  if (!bearer.empty()) {
    ws->set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + bearer); }));
  }
  auto [hec] = co_await ws->async_handshake("127.0.0.1", target, use_tuple);
  if (hec) co_return nullptr;
  ws->binary(true);
  co_return ws;
}

// The bare desktop: reads relay frames and sends each Data frame back.
dz::Task<void> bare_desktop(std::unique_ptr<Ws> ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    (void)n;
    if (ec) co_return;
    auto data = buffer.data();
    auto frame = dz::relay::decode_relay_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
    buffer.consume(buffer.size());
    if (!frame || frame->kind != dz::relay::RelayFrameKind::Data) continue;
    auto bytes = dz::relay::encode_relay_frame(*frame);
    auto [wec, w] = co_await ws->async_write(asio::buffer(bytes), use_tuple);
    (void)w;
    if (wec) co_return;
  }
}

// The test relay with either desktop end, and phones on a runtime of their own.
struct Setup {
  explicit Setup(bool ours) : relay(options()) {
    if (ours) {
      settings = std::make_shared<dz::relay::RelaySettings>(relay.url(), relay.options().route_id,
                                                            relay.options().secret);
      asio::co_spawn(desktop_runtime.executor(), dz::remote_relay::run_relay_client(settings, echo_session),
                     asio::detached);
    } else {
      const std::string target = "/v1/relay/desktop?routeId=" + relay.options().route_id;
      auto ws = asio::co_spawn(desktop_runtime.executor(), open_socket(relay.port(), target, relay.options().secret),
                               asio::use_future)
                    .get();
      asio::co_spawn(desktop_runtime.executor(), bare_desktop(std::move(ws)), asio::detached);
    }
    relay.wait_for_desktop_links(1, std::chrono::seconds(5));
  }
  static dz::test::TestRelayOptions options() {
    dz::test::TestRelayOptions o;
    o.record_frames = false;
    return o;
  }
  std::unique_ptr<Ws> phone() {
    return asio::co_spawn(phone_runtime.executor(),
                          open_socket(relay.port(), "/v1/relay/phone?routeId=" + relay.options().route_id),
                          asio::use_future)
        .get();
  }

  dz::test::TestRelay relay;
  std::shared_ptr<dz::relay::RelaySettings> settings;
  dz::Runtime desktop_runtime{2};
  dz::Runtime phone_runtime{2};
};

// Filled by the runs for the summary printed after them.
double g_frames_per_s[2] = {0, 0};

dz::Task<bool> round_trip(Ws& ws, const std::vector<std::uint8_t>& payload, beast::flat_buffer& buffer) {
  auto [wec, w] = co_await ws.async_write(asio::buffer(payload), use_tuple);
  (void)w;
  if (wec) co_return false;
  auto [rec, r] = co_await ws.async_read(buffer, use_tuple);
  (void)r;
  buffer.consume(buffer.size());
  co_return !rec;
}

// Each iteration is one round trip to the bare echo and one to our relay
// client, their order swapping, so that both see the same machine.
void BM_RoundTrip(benchmark::State& state) {
  Setup bare(false);
  Setup ours(true);
  std::unique_ptr<Ws> bare_phone = bare.phone();
  std::unique_ptr<Ws> our_phone = ours.phone();
  if (!bare_phone || !our_phone) {
    state.SkipWithError("phone could not connect");
    return;
  }
  const std::vector<std::uint8_t> payload(1024, 0x5a);
  beast::flat_buffer buffer;
  // Microseconds of one round trip, or a negative number when it failed.
  auto timed = [&](Setup& setup, Ws& phone) {
    const auto start = Clock::now();
    const bool ok =
        asio::co_spawn(setup.phone_runtime.executor(), round_trip(phone, payload, buffer), asio::use_future).get();
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1.0;
  };
  std::vector<double> bare_us, ours_us;
  bool ours_first = false;
  for (auto _ : state) {
    double b = 0;
    double o = 0;
    if (ours_first) {
      o = timed(ours, *our_phone);
      b = timed(bare, *bare_phone);
    } else {
      b = timed(bare, *bare_phone);
      o = timed(ours, *our_phone);
    }
    ours_first = !ours_first;
    if (b < 0 || o < 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    bare_us.push_back(b);
    ours_us.push_back(o);
  }
  if (bare_us.empty()) return;
  const double added = percentile(ours_us, 0.5) - percentile(bare_us, 0.5);
  // Each iteration's pair was taken side by side, so the median of their
  // ratios is what the machine's moods move least.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours_us.size(); ++i) ratios.push_back(ours_us[i] / bare_us[i]);
  const double vs_bare = percentile(ratios, 0.5);
  state.counters["bare_p50_us"] = percentile(bare_us, 0.5);
  state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
  state.counters["ours_p50_us"] = percentile(ours_us, 0.5);
  state.counters["ours_p99_us"] = percentile(ours_us, 0.99);
  state.counters["added_p50_us"] = added;
  state.counters["added_vs_100us"] = added / 100.0;
  state.counters["vs_bare_echo"] = vs_bare;
  dz::bench::report_goal(state, "relay round trip with our relay client vs a bare echo on the same relay, p50 of pairs",
                         vs_bare, kRoundTripVsBare, dz::bench::Goal::at_most);
}
BENCHMARK(BM_RoundTrip)->Iterations(3000)->UseRealTime();

// 100 phones, each sending `kFrames` frames of 1 KiB and reading the echoes.
dz::Task<void> phone_burst(Ws& ws, int frames, std::shared_ptr<std::atomic<int>> done) {
  const std::vector<std::uint8_t> payload(1024, 0x33);
  beast::flat_buffer buffer;
  for (int i = 0; i < frames; ++i) {
    if (!co_await round_trip(ws, payload, buffer)) break;
  }
  ++*done;
}

void BM_HundredPhones(benchmark::State& state) {
  const bool ours = state.range(0) == 1;
  Setup setup(ours);
  std::vector<std::unique_ptr<Ws>> phones;
  for (int i = 0; i < 100; ++i) {
    phones.push_back(setup.phone());
    if (!phones.back()) {
      state.SkipWithError("phone could not connect");
      return;
    }
  }
  constexpr int kFrames = 50;
  std::int64_t frames = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (auto& p : phones) asio::co_spawn(setup.phone_runtime.executor(), phone_burst(*p, kFrames, done), asio::detached);
    while (*done < 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
    frames += 100 * kFrames * 2;  // each frame crosses the link twice
    elapsed += Clock::now() - start;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  g_frames_per_s[ours ? 1 : 0] = static_cast<double>(frames) / std::chrono::duration<double>(elapsed).count();
  state.SetLabel(ours ? "relay client + echo sessions" : "baseline: bare desktop echo");
}
BENCHMARK(BM_HundredPhones)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime();

double g_heartbeat_p50[2] = {0, 0};

// Heartbeats of a resumed, approved phone: through the relay (serve dials
// the test relay, the phone reaches it there) and through the local door.
void BM_HeartbeatRelayVsLocal(benchmark::State& state) {
  dz::test::TestRelay relay(Setup::options());
  dz::test::ScopedTempDir dir;
  const auto secret = dir.path() / "relay-secret";
  dz::test::write_file(secret, relay.options().secret, 0600);
  dz::bench::Daemon via_relay({"--relay-url", relay.url(), "--relay-route-id", relay.options().route_id,
                               "--relay-secret-file", secret.string()},
                              "remote opaque relay connected");
  dz::bench::Daemon local;
  if (!via_relay.ready() || !local.ready()) {
    state.SkipWithError("serve did not pair a phone");
    return;
  }
  auto relay_phone = dz::test::run_task(dz::test::shared_io_context(), via_relay.resume());
  auto local_phone = dz::test::run_task(dz::test::shared_io_context(), local.resume());
  if (!relay_phone || !local_phone) {
    state.SkipWithError("resume failed");
    return;
  }
  const int kRounds = 2000;
  std::vector<double> through_relay, through_local;
  for (auto _ : state) {
    auto run = [&]() -> dz::Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        double a = co_await dz::bench::heartbeat_round_trip(*relay_phone);
        double b = co_await dz::bench::heartbeat_round_trip(*local_phone);
        if (a < 0 || b < 0) co_return;
        through_relay.push_back(a);
        through_local.push_back(b);
      }
    };
    dz::test::run_task(dz::test::shared_io_context(), run(), std::chrono::seconds(120));
  }
  g_heartbeat_p50[0] = percentile(through_local, 0.5);
  g_heartbeat_p50[1] = percentile(through_relay, 0.5);
  state.counters["local_p50_us"] = g_heartbeat_p50[0];
  state.counters["relay_p50_us"] = g_heartbeat_p50[1];
  state.counters["relay_p99_us"] = percentile(through_relay, 0.99);
  if (g_heartbeat_p50[0] > 0) {
    dz::bench::report_figure(state, "heartbeat through the relay vs through the local door, p50",
                             g_heartbeat_p50[1] / g_heartbeat_p50[0]);
  }
}
BENCHMARK(BM_HeartbeatRelayVsLocal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_frames_per_s[0] > 0 && g_frames_per_s[1] > 0) {
    std::printf("100 phones: %.0f frames/s through the relay client, %.0f through the bare echo (ratio %.2f)\n",
                g_frames_per_s[1], g_frames_per_s[0], g_frames_per_s[1] / g_frames_per_s[0]);
  }
  if (g_heartbeat_p50[0] > 0 && g_heartbeat_p50[1] > 0) {
    std::printf("heartbeat p50 %.1f us through the relay, %.1f us through the local door (ratio %.2f)\n",
                g_heartbeat_p50[1], g_heartbeat_p50[0], g_heartbeat_p50[1] / g_heartbeat_p50[0]);
  }
  return 0;
}
