// The phone's local door of a running `diverez serve` (the release binary
// next to this benchmark), each goal reported to the table of scripts/bench:
//  - heartbeat -> acknowledgement round trip over "/v1/e2ee/session" against
//    a bare Beast WebSocket echo of a message of the same size, the two
//    alternating round by round (goals: p50 at most 2x the echo's, p99 at
//    most 3x, and the daemon's processor time per heartbeat at most 2x the
//    echo server's per echo), with each side's context switches and futex
//    calls per round trip beside them; serve, the echo server and the
//    clients share one processor, so both sides are placed alike;
//  - resume admissions per second (8 approved phones at once) against the Noise
//    handshake done in process and the resume store's single-commit rate,
//    in alternating rounds (goal: at least half the smaller of the two);
//  - admitted idle sessions, four per approved phone (a device's own
//    limit): the daemon's resident memory per session (goal: at most
//    128 KiB) and the heartbeat p99 with all of them connected (goal:
//    under 5 ms), with 1,000 sessions (within serve's cap of 1,024 phone
//    sessions).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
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
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/json.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_probe/probe_session.h"
#include "platform/open_file_limit.h"
#include "platform/use_tuple.h"
#include "serve_phone.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "secure_channel/resume_credentials.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "api/http_test_client.h"
#include "bench_goal.h"
#include "thread_counters.h"
#include "percentile.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace {

using dz::bench::Daemon;
using dz::bench::heartbeat_round_trip;
using dz::bench::free_port;
using dz::bench::percentile;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::Task;
using dz::use_tuple;

// ---- where the round trips run --------------------------------------------

// The processor of the round trips. A wake-up between two threads costs
// very different times on one processor and across two (an interrupt
// between processors, on a virtual machine a trip through the host), and
// left to itself the kernel chose anew for every run: the same build's
// heartbeat ratio moved between 1.9 and 4.1 from one run to the next, and
// with the servers and the clients on two processors each round trip was
// mostly the two wake-ups across them (echo p50 90-160 us), whatever either
// side did. So serve, the echo server's thread and the clients (this
// thread) all run on one processor of those this process may use: a round
// trip is then the two sides' own work and two switches, for serve and the
// echo alike.
std::optional<int> round_trip_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return std::nullopt;
}

// Pins the calling thread to `cpu` (when given) until dropped, then gives
// it back the processors it had.
class PinnedThread {
 public:
  explicit PinnedThread(std::optional<int> cpu) {
    CPU_ZERO(&before_);
    if (!cpu || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedThread() {
    if (pinned_) (void)sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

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

// A bare Beast echo server on its own thread and a client connected to it,
// kept for the whole benchmark so that its round trips can alternate with
// the daemon's.
class EchoPair {
 public:
  EchoPair(std::size_t size, std::optional<int> server_cpu)
      : acceptor_(server_io_, {asio::ip::make_address("127.0.0.1"), 0}), ws_(client_io_), message_(size, 0x42) {
    asio::co_spawn(server_io_, echo_accept(acceptor_), asio::detached);
    server_ = std::thread([this, server_cpu] {
      PinnedThread pinned(server_cpu);
      server_tid_.store(static_cast<pid_t>(gettid()));
      server_tid_.notify_all();
      server_io_.run();
    });
    server_tid_.wait(0);
    ws_.next_layer().connect(acceptor_.local_endpoint());
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }
  ~EchoPair() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    server_io_.stop();
    server_.join();
  }

  /// The echo server's thread.
  pid_t server_tid() const { return server_tid_; }

  /// Appends `count` round trips, in microseconds.
  void round_trips(int count, std::vector<double>& out) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      ws_.write(asio::buffer(message_));
      ws_.read(buffer_);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      buffer_.consume(buffer_.size());
    }
  }

 private:
  asio::io_context server_io_;
  tcp::acceptor acceptor_;
  std::thread server_;
  std::atomic<pid_t> server_tid_{0};
  asio::io_context client_io_;
  websocket::stream<tcp::socket> ws_;
  std::vector<std::uint8_t> message_;
  beast::flat_buffer buffer_;
};

// ---- the phone ---------------------------------------------------------------

// The phone of the heartbeat round trips: a blocking Beast WebSocket client,
// as the echo's client is, that resumes its session with the Noise
// handshake and then does per heartbeat what a phone must (seal, send,
// read, open, check the acknowledgement) and nothing else. The self-test's
// phone (ProbeSession) races every read against a deadline of its own (a
// parallel group and a timer per message): that added 20-40 us of the
// benchmark's own to each round trip, about as much as serve's whole part,
// and the echo's client has no such thing.
class BlockingPhone {
 public:
  explicit BlockingPhone(const Daemon& daemon) : ws_(io_) {
    const Daemon::Phone& phone = daemon.phone();
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), daemon.port()});
    ws_.handshake("127.0.0.1:" + std::to_string(daemon.port()), "/v1/e2ee/session?routeId=" + daemon.route());
    ws_.binary(true);
    auto initiator = dz::new_pairing_initiator(*phone.key, daemon.desktop_key());
    if (!initiator) return;
    auto message_1 = dz::write_phone_prologue(*initiator);
    if (!message_1) return;
    ws_.write(asio::buffer(*message_1));
    std::vector<std::uint8_t> message_2 = read_binary();
    auto done =
        dz::complete_phone_handshake(std::move(*initiator), message_2, dz::probe::probe_resume_client_hello(phone.credential));
    if (!done) return;
    ws_.write(asio::buffer(done->message_3));
    session_.emplace(std::move(done->session));
    // The device's state, sent first once the session is admitted.
    std::vector<std::uint8_t> first = read_binary();
    ready_ = dz::open_control_envelope(*session_, first).ok();
  }

  bool ready() const { return ready_; }

  /// One heartbeat's round trip in microseconds, or a negative value when
  /// it was not acknowledged.
  double heartbeat() {
    const auto start = Clock::now();
    dz::control::ControlEnvelope beat = dz::control::new_control_envelope(dz::control::Heartbeat{});
    auto sealed = dz::seal_control_envelope(*session_, beat);
    if (!sealed) return -1;
    boost::system::error_code ec;
    ws_.write(asio::buffer(*sealed), ec);
    if (ec) return -1;
    std::vector<std::uint8_t> frame = read_binary();
    auto reply = dz::open_control_envelope(*session_, frame);
    if (!reply) return -1;
    const auto* ack = std::get_if<dz::control::Acknowledge>(&reply->body);
    if (ack == nullptr || ack->message_id != beat.message_id) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  std::vector<std::uint8_t> read_binary() {
    boost::system::error_code ec;
    buffer_.consume(buffer_.size());
    ws_.read(buffer_, ec);
    if (ec) return {};
    const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
    return {p, p + buffer_.size()};
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::optional<dz::E2eeSession> session_;
  bool ready_ = false;
};

// The size of a sealed heartbeat envelope, as the phone sends it.
std::size_t sealed_heartbeat_size() {
  dz::control::ControlEnvelope e = dz::control::new_control_envelope(dz::control::Heartbeat{});
  std::string json;
  (void)dz::control::write_control_envelope_json(e, json);
  return json.size() + 16;  // the AEAD tag
}

// The heartbeat round trips through serve and the echo's, side by side,
// with what each server process spent on them.
struct RoundTripFigures {
  bool ran = false;
  std::string error;
  std::vector<double> heartbeats, echoes;
  dz::bench::ThreadCounts serve, echo;  // summed over their own batches
};

RoundTripFigures measure_round_trips() {
  RoundTripFigures f;
  const std::optional<int> processor = round_trip_processor();
  Daemon daemon({}, {}, processor ? std::to_string(*processor) : std::string());
  if (!daemon.ready()) {
    f.error = "serve did not pair a phone";
    return f;
  }
  EchoPair echo(sealed_heartbeat_size(), processor);
  PinnedThread client(processor);
  BlockingPhone phone(daemon);
  if (!phone.ready()) {
    f.error = "resume failed";
    return f;
  }
  // Counted over the threads each server has once it is serving: the
  // daemon's every thread, the echo server's one.
  const auto serve_threads = dz::bench::ThreadCounters::of_process(daemon.pid());
  const auto echo_thread = dz::bench::ThreadCounters::of_thread(getpid(), echo.server_tid());
  // Rounds of 250 of each, the order swapping every round, so that a burst
  // elsewhere on the machine (or its processors idling) falls on both. Each
  // side's counters are read around its own batches only.
  const int kRounds = 20, kEach = 250;
  bool failed = false;
  auto beats = [&] {
    for (int i = 0; i < kEach; ++i) {
      double us = phone.heartbeat();
      if (us < 0) {
        failed = true;
        return;
      }
      f.heartbeats.push_back(us);
    }
  };
  auto echo_batch = [&] {
    const dz::bench::ThreadCounts before = echo_thread.read();
    echo.round_trips(kEach, f.echoes);
    f.echo += echo_thread.read() - before;
  };
  for (int round = 0; round < kRounds && !failed; ++round) {
    if (round % 2 == 0) echo_batch();
    const dz::bench::ThreadCounts before = serve_threads.read();
    beats();
    f.serve += serve_threads.read() - before;
    if (round % 2 == 1) echo_batch();
  }
  if (failed) {
    f.error = "a heartbeat went unanswered";
    return f;
  }
  f.ran = true;
  return f;
}

// One run, reported by the three goals below (a table row holds one goal).
const RoundTripFigures& round_trip_figures() {
  static const RoundTripFigures figures = measure_round_trips();
  return figures;
}

// The figures every goal of the round trip shows: the latencies, and per
// round trip the processor time, context switches and futex calls of each
// server (serve's every thread, the echo's one; -1: futex calls could not
// be counted here). A hand-off between threads costs a futex call and a
// switch or two, so a regression shows its cause in these.
bool report_round_trip_counters(benchmark::State& state, const RoundTripFigures& f) {
  if (!f.ran) {
    state.SkipWithError(f.error.c_str());
    return false;
  }
  const double beats = static_cast<double>(f.heartbeats.size()), echoes = static_cast<double>(f.echoes.size());
  state.counters["echo_p50_us"] = percentile(f.echoes, 0.5);
  state.counters["echo_p99_us"] = percentile(f.echoes, 0.99);
  state.counters["heartbeat_p50_us"] = percentile(f.heartbeats, 0.5);
  state.counters["heartbeat_p99_us"] = percentile(f.heartbeats, 0.99);
  state.counters["serve_cpu_us_per_rt"] = f.serve.cpu_us / beats;
  state.counters["echo_cpu_us_per_rt"] = f.echo.cpu_us / echoes;
  state.counters["serve_ctxsw_per_rt"] = f.serve.context_switches / beats;
  state.counters["echo_ctxsw_per_rt"] = f.echo.context_switches / echoes;
  state.counters["serve_futex_per_rt"] = f.serve.futex_calls < 0 ? -1 : f.serve.futex_calls / beats;
  state.counters["echo_futex_per_rt"] = f.echo.futex_calls < 0 ? -1 : f.echo.futex_calls / echoes;
  return true;
}

// One percentile of the heartbeat's round trip against the same percentile
// of the bare echo, held to `bound`.
void report_round_trip_percentile(benchmark::State& state, double q, const char* label, double bound) {
  for (auto _ : state) benchmark::DoNotOptimize(round_trip_figures());
  const RoundTripFigures& f = round_trip_figures();
  if (!report_round_trip_counters(state, f)) return;
  const double echo = percentile(f.echoes, q);
  dz::bench::report_goal(state, label, echo > 0 ? percentile(f.heartbeats, q) / echo : 0, bound,
                         dz::bench::Goal::at_most);
}

void BM_HeartbeatRoundTripVsEcho(benchmark::State& state) {
  report_round_trip_percentile(state, 0.5, "phone heartbeat round trip through serve p50 vs bare WebSocket echo", 2.0);
}
BENCHMARK(BM_HeartbeatRoundTripVsEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeartbeatRoundTripP99VsEcho(benchmark::State& state) {
  report_round_trip_percentile(state, 0.99, "phone heartbeat round trip through serve p99 vs bare WebSocket echo",
                               3.0);
}
BENCHMARK(BM_HeartbeatRoundTripP99VsEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// The daemon's processor time (every thread, user + system) per heartbeat
// against the echo server's per echo, over the same alternating batches.
void BM_HeartbeatCpuVsEcho(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(round_trip_figures());
  const RoundTripFigures& f = round_trip_figures();
  if (!report_round_trip_counters(state, f)) return;
  const double serve = f.serve.cpu_us / static_cast<double>(f.heartbeats.size());
  const double echo = f.echo.cpu_us / static_cast<double>(f.echoes.size());
  dz::bench::report_goal(state, "serve CPU time per heartbeat vs echo server's per echo", echo > 0 ? serve / echo : 0,
                         2.0, dz::bench::Goal::at_most);
}
BENCHMARK(BM_HeartbeatCpuVsEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  // Rounds of the three, the admissions first in one round and last in the
  // next: a commit's cost follows the disk's mood of the moment, so each
  // round's ratio compares figures taken side by side, and the median of
  // the rounds is the goal's figure.
  const int kPhones = 8, kEach = 25, kRounds = 6;
  // Eight phones of their own: one device's eight resumes at once would
  // pass its limit of sessions, and each admission beyond it closes that
  // device's oldest session, perhaps before its first message was read.
  std::vector<Daemon::Phone> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(dz::test::run_task(dz::test::shared_io_context(), daemon.pair_phone("Resuming phone")));
    if (!daemon.approve(phones.back())) return state.SkipWithError("a phone did not pair");
  }
  std::vector<double> admissions, handshakes, commits, ratios;
  int failures = 0;
  auto admit = [&]() {
    auto phone = [&](const Daemon::Phone& p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        auto session = co_await daemon.resume(p);
        if (!session) ++failures;
      }
    };
    auto all = [&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (phone(phones[0]) && phone(phones[1]) && phone(phones[2]) && phone(phones[3]) && phone(phones[4]) &&
                phone(phones[5]) && phone(phones[6]) && phone(phones[7]));
    };
    const auto start = Clock::now();
    dz::test::run_task(dz::test::shared_io_context(), all(), std::chrono::seconds(300));
    return kPhones * kEach / std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double a = 0;
      if (round % 2 == 0) a = admit();
      const double h = handshakes_per_second(kPhones * kEach);
      const double c = store_commits_per_second(kPhones * kEach);
      if (round % 2 == 1) a = admit();
      admissions.push_back(a);
      handshakes.push_back(h);
      commits.push_back(c);
      ratios.push_back(std::min(h, c) > 0 ? a / std::min(h, c) : 0);
    }
  }
  state.counters["admissions_per_s"] = percentile(admissions, 0.5);
  state.counters["handshakes_per_s"] = percentile(handshakes, 0.5);
  state.counters["store_commits_per_s"] = percentile(commits, 0.5);
  state.counters["failures"] = failures;
  if (failures != 0) return state.SkipWithError("a resume was refused");
  dz::bench::report_goal(state, "resume admissions/s (8 phones) vs the slower of handshake and commit",
                         percentile(ratios, 0.5), 0.5, dz::bench::Goal::at_least);
}
BENCHMARK(BM_ResumeAdmissionsVsHandshakeAndCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- idle sessions ---------------------------------------------------------

struct IdleFigures {
  bool ran = false;
  double rss_per_session_kib = 0;
  double heartbeat_p99_us = 0;
};

// Opens state.range(0) sessions of one device and heartbeats among them.
IdleFigures idle_sessions(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.ready()) {
    state.SkipWithError("serve did not pair a phone");
    return {};
  }
  const int kSessions = static_cast<int>(state.range(0));
  // The phones' side holds a socket per session too.
  (void)dz::raise_open_file_limit(static_cast<std::uint64_t>(kSessions) + 1024);
  // A device holds a few sessions at once (its next admission closes its
  // oldest), so the sessions belong to as many approved phones as that takes.
  const int kPerPhone = static_cast<int>(dz::PeerSessionLimitOptions{}.sessions_per_device);
  std::vector<Daemon::Phone> phones;
  for (int i = 0; i < (kSessions + kPerPhone - 1) / kPerPhone; ++i) {
    phones.push_back(dz::test::run_task(dz::test::shared_io_context(), daemon.pair_phone("Idle phone")));
    if (!daemon.approve(phones.back())) {
      state.SkipWithError("a phone did not pair");
      return {};
    }
  }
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
        auto s = co_await daemon.resume(phones[static_cast<std::size_t>(i / kPerPhone)]);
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
  IdleFigures figures;
  figures.ran = sessions.size() == static_cast<std::size_t>(kSessions) && heartbeats.size() == 2000;
  if (!figures.ran) {
    state.SkipWithError("not every session opened, or a heartbeat went unanswered");
    return figures;
  }
  figures.rss_per_session_kib = static_cast<double>(after - before) / static_cast<double>(sessions.size());
  figures.heartbeat_p99_us = percentile(heartbeats, 0.99);
  state.counters["sessions"] = static_cast<double>(sessions.size());
  state.counters["rss_per_session_kib"] = figures.rss_per_session_kib;
  state.counters["heartbeat_p50_us"] = percentile(heartbeats, 0.5);
  state.counters["heartbeat_p99_us"] = figures.heartbeat_p99_us;
  sessions.clear();
  return figures;
}

// Two goals of one set-up, each its own entry (a table row holds one goal).
// Both are absolute: the memory a session holds, and a latency a phone
// feels, so each ratio is the figure over its bound.
void BM_IdleSessionsMemory(benchmark::State& state) {
  if (IdleFigures f = idle_sessions(state); f.ran) {
    dz::bench::report_goal(state, "resident memory per idle phone session (1,000) vs 128 KiB",
                           f.rss_per_session_kib / 128.0, 1.0, dz::bench::Goal::at_most);
  }
}
BENCHMARK(BM_IdleSessionsMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleSessionsHeartbeat(benchmark::State& state) {
  if (IdleFigures f = idle_sessions(state); f.ran) {
    dz::bench::report_goal(state, "heartbeat p99 among 1,000 idle phone sessions vs 5 ms", f.heartbeat_p99_us / 5000.0,
                           1.0, dz::bench::Goal::at_most);
  }
}
BENCHMARK(BM_IdleSessionsHeartbeat)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
