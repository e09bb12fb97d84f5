// The phone's local door of a running `diverez serve` (the release binary
// next to this benchmark), each figure beside its baseline from the same run:
//  - heartbeat -> acknowledgement round trip over "/v1/e2ee/session" against
//    a bare Beast WebSocket echo of a message of the same size
//    (goal: p50 at most 1.5x the echo's);
//  - resume admissions per second (8 phones at once) against the Noise
//    handshake done in process and the resume store's single-commit rate
//    (goal: at least half the smaller of the two);
//  - admitted idle sessions of one device: the daemon's resident memory per
//    session (goal: at most 128 KiB) and the heartbeat p99 with all of them
//    connected (goal: under 5 ms), with 1,000 sessions (within serve's cap
//    of 1,024 phone sessions).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/json.h"
#include "e2ee_probe/probe_session.h"
#include "platform/open_file_limit.h"
#include "serve_phone.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/pairing.h"
#include "secure_channel/resume_credentials.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "api/http_test_client.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace {

using dz::bench::Daemon;
using dz::bench::heartbeat_round_trip;
using dz::bench::free_port;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::Task;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- the echo baseline ---------------------------------------------------

Task<void> echo_session(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(use_tuple);
  if (aec) co_return;
  ws.binary(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, rn] = co_await ws.async_read(buffer, use_tuple);
    (void)rn;
    if (rec) co_return;
    auto [wec, wn] = co_await ws.async_write(buffer.data(), use_tuple);
    (void)wn;
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

Task<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

// Round trips of `size`-byte binary messages through a bare Beast echo
// server on its own thread, in microseconds.
std::vector<double> echo_round_trips(std::size_t size, int count) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(server_io, echo_accept(acceptor), asio::detached);
  std::thread server([&] { server_io.run(); });
  std::vector<double> out;
  {
    asio::io_context client_io;
    websocket::stream<tcp::socket> ws(client_io);
    ws.next_layer().connect(acceptor.local_endpoint());
    ws.handshake("127.0.0.1", "/");
    ws.binary(true);
    std::vector<std::uint8_t> message(size, 0x42);
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      ws.write(asio::buffer(message));
      ws.read(buffer);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      buffer.consume(buffer.size());
    }
  }
  server_io.stop();
  server.join();
  return out;
}

// The size of a sealed heartbeat envelope, as the phone sends it.
std::size_t sealed_heartbeat_size() {
  dz::control::ControlEnvelope e = dz::control::new_control_envelope(dz::control::Heartbeat{});
  std::string json;
  (void)dz::control::write_control_envelope_json(e, json);
  return json.size() + 16;  // the AEAD tag
}

void BM_HeartbeatRoundTripVsEcho(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.ready()) {
    state.SkipWithError("serve did not pair a phone");
    return;
  }
  auto session = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
  if (!session) {
    state.SkipWithError("resume failed");
    return;
  }
  const int kRounds = 2000;
  std::vector<double> heartbeats, echoes;
  for (auto _ : state) {
    echoes = echo_round_trips(sealed_heartbeat_size(), kRounds);
    auto run = [&]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        double us = co_await heartbeat_round_trip(*session);
        if (us < 0) co_return;
        heartbeats.push_back(us);
      }
    };
    dz::test::run_task(dz::test::shared_io_context(), run(), std::chrono::seconds(120));
  }
  const double echo_p50 = percentile(echoes, 0.5), hb_p50 = percentile(heartbeats, 0.5);
  state.counters["echo_p50_us"] = echo_p50;
  state.counters["heartbeat_p50_us"] = hb_p50;
  state.counters["heartbeat_p99_us"] = percentile(heartbeats, 0.99);
  state.counters["ratio"] = echo_p50 > 0 ? hb_p50 / echo_p50 : 0;
  state.counters["goal_ratio_max"] = 1.5;
}
BENCHMARK(BM_HeartbeatRoundTripVsEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- admissions ------------------------------------------------------------

// Complete in-process Noise handshakes (both ends) per second, one thread.
double handshakes_per_second(int count) {
  auto desktop = dz::generate_static_keypair();
  auto phone = dz::generate_static_keypair();
  dz::PairingClientHello hello = dz::probe::probe_resume_client_hello(std::string(43, 'A'));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto initiator = dz::new_pairing_initiator(*phone, desktop->public_key());
    auto responder = dz::new_pairing_responder(*desktop);
    auto m1 = dz::write_phone_prologue(*initiator);
    auto m2 = dz::answer_phone_prologue(*responder, *m1);
    auto done = dz::complete_phone_handshake(std::move(*initiator), *m2, hello);
    auto desk = dz::complete_desktop_handshake(std::move(*responder), done->message_3);
    benchmark::DoNotOptimize(desk);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Single commits of the resume store per second (the credential touch that
// every resume admission makes), one after another.
double store_commits_per_second(int count) {
  dz::test::ScopedTempDir dir;
  auto devices = dz::SqliteDeviceStore::open(dir.path() / "tavrin.db");
  auto store = dz::SqliteResumeCredentialStore::open(dir.path() / "tavrin.db");
  if (!devices || !store) return 0;
  dz::DeviceRecord record;
  record.id = "d1";
  record.name = "Bench phone";
  record.fingerprint = "0A1B-2C3D-4E5F-6071-8293";
  record.public_key_base64 = std::string(42, 'p') + "A";
  dz::DeviceCommand add{dz::DeviceCommand::Register{record}};
  if (!dz::test::run_task(dz::test::shared_io_context(), devices->apply_device_command(std::move(add)))) return 0;
  auto issued = dz::test::run_task(dz::test::shared_io_context(),
                                   dz::issue_resume_credential(*store, "d1", std::string(42, 'p') + "A",
                                                               "0A1B-2C3D-4E5F-6071-8293"));
  if (!issued) return 0;
  const dz::CredentialDigest digest = dz::resume_credential_digest(issued->credential);
  auto run = [&]() -> Task<void> {
    for (int i = 0; i < count; ++i) {
      auto touched = co_await store->touch_resume_credential("d1", digest, i, 1'000'000 + i);
      if (!touched) co_return;
    }
  };
  const auto start = Clock::now();
  dz::test::run_task(dz::test::shared_io_context(), run(), std::chrono::seconds(120));
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ResumeAdmissionsVsHandshakeAndCommit(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.ready()) {
    state.SkipWithError("serve did not pair a phone");
    return;
  }
  const int kPhones = 8, kEach = 50;
  double admissions = 0;
  int failures = 0;
  for (auto _ : state) {
    auto phone = [&]() -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        auto session = co_await daemon.resume();
        if (!session) ++failures;
      }
    };
    auto all = [&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (phone() && phone() && phone() && phone() && phone() && phone() && phone() && phone());
    };
    const auto start = Clock::now();
    dz::test::run_task(dz::test::shared_io_context(), all(), std::chrono::seconds(300));
    admissions = kPhones * kEach / std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double handshakes = handshakes_per_second(400);
  const double commits = store_commits_per_second(400);
  state.counters["admissions_per_s"] = admissions;
  state.counters["handshakes_per_s"] = handshakes;
  state.counters["store_commits_per_s"] = commits;
  state.counters["ratio_to_smaller"] = admissions / std::min(handshakes, commits);
  state.counters["goal_ratio_min"] = 0.5;
  state.counters["failures"] = failures;
}
BENCHMARK(BM_ResumeAdmissionsVsHandshakeAndCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- idle sessions ---------------------------------------------------------

void BM_IdleSessions(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.ready()) {
    state.SkipWithError("serve did not pair a phone");
    return;
  }
  const int kSessions = static_cast<int>(state.range(0));
  // The phones' side holds a socket per session too.
  (void)dz::raise_open_file_limit(static_cast<std::uint64_t>(kSessions) + 1024);
  std::vector<dz::probe::ProbeSession> sessions;
  std::vector<double> heartbeats;
  long before = 0, after = 0;
  for (auto _ : state) {
    // One session opened and dropped first, so that what every session
    // touches once (the stores' caches, the first handshake) is in the
    // baseline.
    {
      auto warm = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
      benchmark::DoNotOptimize(warm);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = daemon.rss_kib();
    auto open = [&]() -> Task<void> {
      for (int i = 0; i < kSessions; ++i) {
        auto s = co_await daemon.resume();
        if (!s) co_return;
        sessions.push_back(std::move(*s));
      }
    };
    dz::test::run_task(dz::test::shared_io_context(), open(), std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = daemon.rss_kib();
    auto beat = [&]() -> Task<void> {
      for (int i = 0; i < 2000 && !sessions.empty(); ++i) {
        double us = co_await heartbeat_round_trip(sessions[static_cast<std::size_t>(i * 7919) % sessions.size()]);
        if (us < 0) co_return;
        heartbeats.push_back(us);
      }
    };
    dz::test::run_task(dz::test::shared_io_context(), beat(), std::chrono::seconds(120));
  }
  state.counters["sessions"] = static_cast<double>(sessions.size());
  state.counters["rss_per_session_kib"] =
      sessions.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(sessions.size());
  state.counters["goal_rss_per_session_kib_max"] = 128;
  state.counters["heartbeat_p50_us"] = percentile(heartbeats, 0.5);
  state.counters["heartbeat_p99_us"] = percentile(heartbeats, 0.99);
  state.counters["goal_heartbeat_p99_us_max"] = 5000;
  sessions.clear();
}
BENCHMARK(BM_IdleSessions)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
