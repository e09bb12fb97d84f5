// Floods through the relay a running `diverez serve` (the release binary
// next to this benchmark) dials: the test relay on loopback, serve pinned
// to the first two processors the benchmark was given, the flooder on the
// third (below everything else there, Flooder), the test relay's two
// threads on the third and those after it, the phones on those after the
// third (on the third too when there are only three). Each flood gets a
// serve and a relay of its own and runs once:
//  - Opens: the relay opens 20,000 peers that never speak, 256 at a time,
//    and drops each batch again (a Close per peer), as fast as serve reads
//    and answers them. Measured until the last frame is written, and for
//    2 s at least, so that one new phone pairs (from 1.5 s in, which may
//    be after the flood's last Open: the flood's own length is a counter).
//  - OpensAtOnce: the relay sends 20,000 Opens at once for peers that
//    never speak and are not dropped while it stands; serve holds 1,024
//    peers (`kMaxRelayPeers`, the admitted phone among them) and evicts the
//    oldest still on its handshake for each newcomer, with a Close. The
//    Closes serve sent back for flood peers are a counter: one per evicted
//    peer, so 20,000 less the 1,023 held, plus one for a new phone that
//    found every place taken.
//    Measured for 6 s after the Opens were written (seen within 100 ms),
//    so that a new phone opens at least 4.9 s after them, when every
//    place but the admitted phone's is a flood peer's. At the flood's end
//    the relay closes the peers serve still holds (they would otherwise
//    stay until their handshake deadline, 12 s, past the memory's look).
//  - SilentPhones: 1,068 phone WebSockets through the relay that never
//    send a byte (44 more than serve's 1,024 peers), each opened again as
//    soon as it ends (serve evicts the oldest handshake for each
//    newcomer), for 5 s.
//  - Message1Phones: 2,048 phone WebSockets through the relay at once,
//    each sending a valid handshake message 1, waiting for its answer
//    (message 2, or the end of the connection), closing and opening again,
//    for 5 s (connections opened and message 2s answered are counters).
//    All 2,048 run on the flooder's one thread and the relay forwards them
//    on its own (the desktop's link on a second): whether the relay keeps
//    up shows in those counters.
//  - DataPour: the relay stops reading what serve sends while peers of its
//    own pour Data at it: on each link 1,024 peers opened (every place serve
//    has), each given a valid message 1, then 63 Data frames of 62,464
//    bytes for each (some 4 GB, made as it goes: the relay holds at most a
//    few frames), and then again with fresh peers. Once serve's writes
//    stall (the relay's socket takes what serve sends until its receive
//    buffer is full), serve ends the link at its 15 s write deadline and
//    dials again, and the pour starts over on the new link (the links
//    dialled are a counter). For 20 s; then the relay reads again.
// During each flood: the heartbeat round trips of a phone admitted through
// the relay before it (goals: p99 within 50 ms, the slowest within 100 ms),
// the health probe on serve's HTTP door every 100 ms (goal: the slowest
// within 100 ms), serve's resident memory above its idle size at the peak
// (goal: under 64 MiB) and 3 s after the flood ended (goal: under 4 MiB),
// new phones pairing through the relay one after another from 1.5 s in,
// each on its first attempt (goal: the slowest, from its connection to
// its credential, within 1 s; one refused counts as far over), and serve's processor time
// (goal: at most one core). Heartbeats and pairings cannot pass through a
// relay that does not read: under DataPour they are figures without a
// goal, and the pairing row reports a new phone paired once the relay
// reads again. Beside each figure, its baseline measured in the same run
// before the flood: idle heartbeat p99 and slowest, slowest idle health
// probe, an idle pairing. To tell the test relay's limits from serve's,
// the processor time of the relay's threads, of the flooder and of the
// whole benchmark, and the most frames that waited in the relay to be
// written to serve, are counters too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "flood_load.h"
#include "platform/open_file_limit.h"
#include "platform/use_tuple.h"
#include "remote_relay/remote_relay.h"
#include "remote_relay/test_relay.h"
#include "secure_channel/pairing.h"
#include "serve_phone.h"
#include "test_support/run_task.h"

namespace {

using dz::Task;
using dz::bench::Daemon;
using dz::bench::FloodClients;
using dz::bench::FloodFigures;
using dz::bench::Flooder;
using dz::bench::OutputDrain;
using dz::bench::health_probe_ms;
using dz::bench::own_processors;
using dz::bench::own_threads_cpu_seconds;
using dz::bench::pairing_ms;
using dz::bench::pin_this_thread;
using dz::bench::process_cpu_seconds;
using dz::bench::stat_cpu_seconds;
using dz::bench::upgrade;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dz::use_tuple;

constexpr int kFloodOpens = 20'000;
constexpr int kOpensBatch = 256;
// More than serve's places, so that each newcomer evicts one of them.
constexpr int kSilentPhones = static_cast<int>(dz::remote_relay::kMaxRelayPeers) + 44;
constexpr int kMessage1Phones = 2'048;
constexpr int kPourPeers = static_cast<int>(dz::remote_relay::kMaxRelayPeers);
constexpr int kPourFrames = 63;
constexpr std::size_t kPourFrameBytes = 62'464;
constexpr auto kFloodTime = 5s;
constexpr auto kOpensAtLeast = 2s;
constexpr auto kPourTime = 20s;
constexpr auto kAfterOpensSent = 6s;
constexpr auto kLatePhoneAfter = 4'900ms;
// A flood sent in full ends well within this; one that does not is an error.
constexpr auto kSendLimit = 120s;
// The admitted phone's heartbeats make hundreds of turns at serve in a
// flood (one every 5 ms or so); a flood's phone makes one or two, a new
// phone's pairing a handful.
constexpr int kKeptSessionTurns = 50;

enum class Flood { Opens, OpensAtOnce, SilentPhones, Message1Phones, DataPour };

const char* flood_name(Flood f) {
  switch (f) {
    case Flood::Opens: return "relay: 20,000 Opens, 256 at a time, dropped again";
    case Flood::OpensAtOnce: return "relay: 20,000 Opens at once, never dropped";
    case Flood::SilentPhones: return "relay: 1,068 silent phones, each reopened";
    case Flood::Message1Phones: return "relay: 2,048 phones sending message 1, each reopened";
    case Flood::DataPour: return "relay: Data poured while the relay does not read";
  }
  return "";
}

struct Figures {
  std::string error;
  // The flood's size.
  double opens_sent = 0, closes_returned = 0, connections_opened = 0, message_2s_answered = 0;
  double data_frames = 0, links = 0, flood_seconds = 0;
  // Closed connections the floods before left (dz::bench::time_wait_sockets).
  double time_wait_at_start = 0;
  // The admitted phone's heartbeats, the health probe, memory, new phones
  // and serve's processor time, each beside its idle baseline.
  dz::bench::FloodGoalFigures goals;
  // OpensAtOnce: the last attempt's start after the Opens were written, and its time.
  double late_pair_after_s = 0, late_pair_ms = 0;
  // DataPour: a new phone once the relay reads again.
  double pair_after_ms = 0;
  // The benchmark's side, in cores over the same time.
  double relay_cores = 0, flooder_cores = 0, client_cores = 0;
  // The most frames that waited in the test relay to be written to serve.
  double relay_backlog_peak = 0;
  // The admitted phone's slowest turn at serve, as the relay saw it
  // (TestRelayOptions::time_desktop_turns): at most serve's part of its
  // heartbeats' slowest round trip, with the frame's wait in the relay's
  // queue to serve but not the relay thread's routing or the phone's own.
  double serve_turn_max_ms = 0;
};

// ---- the flooder's phones -------------------------------------------------

struct FloodState {
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::atomic<long> answered{0};
};

// A phone through the relay that never sends a byte: it reads until its
// connection ends (serve evicted it), then opens another.
Task<void> silent_phone(std::uint16_t relay_port, const std::string& target, FloodState& flood) {
  beast::flat_buffer buffer;
  while (!flood.stop) {
    auto ws = co_await upgrade(relay_port, target);
    if (!ws) continue;
    ++flood.opened;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      (void)n;
      buffer.consume(buffer.size());
      if (ec) break;
    }
  }
}

// A phone through the relay that sends message 1, waits for the answer
// (message 2, or the end of its connection), and opens another.
Task<void> message_1_phone(std::uint16_t relay_port, const std::string& target, const std::vector<std::uint8_t>& m1,
                           FloodState& flood) {
  beast::flat_buffer buffer;
  while (!flood.stop) {
    auto ws = co_await upgrade(relay_port, target);
    if (!ws) continue;
    ++flood.opened;
    auto [wec, wn] = co_await ws->async_write(asio::buffer(m1), use_tuple);
    (void)wn;
    if (wec) continue;
    auto [rec, rn] = co_await ws->async_read(buffer, use_tuple);
    (void)rn;
    if (!rec) ++flood.answered;
    buffer.consume(buffer.size());
  }
}

// The benchmark's own processor time beside serve's: the test relay's
// threads (both named so), the flooder's, and the whole process (phones
// included).
struct ClientCpu {
  double relay = 0, flooder = 0, all = 0;
  static ClientCpu now() {
    return ClientCpu{own_threads_cpu_seconds("test-relay"), own_threads_cpu_seconds("flooder"),
                     own_threads_cpu_seconds("")};
  }
};

// ---- the measurements -----------------------------------------------------

Figures measure(Flood kind) {
  Figures f;
  (void)dz::raise_open_file_limit(16'384);
  const std::vector<int> cpus = own_processors();
  if (cpus.size() < 3) {
    f.error = "needs three processors: two for serve, the rest for the flood, the relay and the phones";
    return f;
  }
  const std::vector<int> others(cpus.begin() + 2, cpus.end());
  // The relay's threads, started next, run there too.
  pin_this_thread(others);
  dz::test::TestRelayOptions options;
  options.record_frames = false;
  // Each relay frame in one WebSocket frame, as a relay forwards it: split
  // into Beast's 4 KiB pieces, the pour's 62 KiB frames woke serve some 16
  // times each, a cost of this relay's, not of the flood.
  options.whole_frames = true;
  options.time_desktop_turns = true;
  dz::test::TestRelay relay(options);
  dz::test::ScopedTempDir dir;
  const auto secret = dir.path() / "relay-secret";
  dz::test::write_file(secret, relay.options().secret, 0600);
  Daemon daemon({"--relay-url", relay.url(), "--relay-route-id", relay.options().route_id, "--relay-secret-file",
                 secret.string()},
                "remote opaque relay connected", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
  if (!daemon.ready()) {
    f.error = "serve did not pair a phone through the relay";
    return f;
  }
  std::optional<OutputDrain> drain(std::in_place, daemon);
  auto admitted = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
  if (!admitted) {
    f.error = "the admitted phone did not resume";
    return f;
  }
  // Idle: the same figures without the flood.
  const dz::bench::IdleFigures idle = dz::bench::measure_idle(daemon, *admitted);

  std::vector<std::uint8_t> m1;
  if (kind == Flood::Message1Phones || kind == Flood::DataPour) {
    auto key = dz::generate_static_keypair();
    auto initiator = dz::new_pairing_initiator(*key, daemon.desktop_key());
    m1 = *dz::write_phone_prologue(*initiator);
  }
  const std::vector<int> flood_cpu{others[0]};
  const std::vector<int> phone_cpus(others.size() > 1 ? others.begin() + 1 : others.begin(), others.end());
  pin_this_thread(phone_cpus);
  const std::string phone_target = "/v1/relay/phone?routeId=" + relay.options().route_id;
  const int links_before = relay.desktop_links();
  FloodState flood;
  std::optional<Flooder> flooder;
  std::optional<Clock::time_point> sent_at;  // the Opens floods: first seen written, within 100 ms
  ClientCpu client_cpu_at_end;
  FloodClients clients;
  clients.cpus = phone_cpus;
  clients.length = kFloodTime;
  f.time_wait_at_start = static_cast<double>(dz::bench::time_wait_sockets());
  const double cpu_before = process_cpu_seconds(daemon.pid());
  const ClientCpu client_cpu_before = ClientCpu::now();
  (void)relay.take_slowest_desktop_turn_ms(0);
  const auto flood_start = Clock::now();
  clients.start = flood_start;
  auto sent = [&] { return relay.wait_for_flood_sent(0ms); };
  // Beside each health probe: the benchmark's own processor time, and when
  // the relay's Opens were all written.
  std::size_t backlog_peak = 0;
  (void)relay.take_desktop_backlog_peak();
  clients.sample = [&] {
    client_cpu_at_end = ClientCpu::now();
    backlog_peak = std::max(backlog_peak, relay.take_desktop_backlog_peak());
    if ((kind == Flood::Opens || kind == Flood::OpensAtOnce) && !sent_at && sent()) sent_at = Clock::now();
  };
  auto too_long = [&] { return Clock::now() - flood_start > kSendLimit; };
  auto spawn_phones = [&](int count, bool with_message_1) {
    flooder.emplace(flood_cpu, [&, count, with_message_1](asio::io_context& ioc) {
      for (int i = 0; i < count; ++i) {
        if (with_message_1) {
          asio::co_spawn(ioc, message_1_phone(relay.port(), phone_target, m1, flood), asio::detached);
        } else {
          asio::co_spawn(ioc, silent_phone(relay.port(), phone_target, flood), asio::detached);
        }
      }
    });
  };
  switch (kind) {
    case Flood::Opens:
      relay.flood_opens(kFloodOpens, kOpensBatch, true);
      clients.length = kOpensAtLeast;
      clients.over = [&] { return sent_at.has_value() || too_long(); };
      break;
    case Flood::OpensAtOnce:
      relay.flood_opens(kFloodOpens, kFloodOpens, false);
      clients.over = [&] { return (sent_at && Clock::now() - *sent_at >= kAfterOpensSent) || too_long(); };
      break;
    case Flood::SilentPhones: spawn_phones(kSilentPhones, false); break;
    case Flood::Message1Phones: spawn_phones(kMessage1Phones, true); break;
    case Flood::DataPour:
      relay.pour_data(m1, kPourPeers, kPourFrames, kPourFrameBytes);
      clients.length = kPourTime;
      break;
  }
  FloodFigures run = measure_flood(daemon, *admitted, idle.kib, clients, flood.stop, [&] {
    if (flooder) flooder->end();
    if (kind == Flood::DataPour) relay.pour_ends();
    // The peers serve still holds go with the flood, as a relay ends them
    // when they go: memory after is then what serve keeps of a flood that
    // has gone, not the 1,023 peers it rightly holds until their deadline.
    if (kind == Flood::OpensAtOnce) relay.drop_flood_peers();
  });
  const double wall = std::chrono::duration<double>(run.sampled_until - flood_start).count();
  f.flood_seconds = wall;
  const double cores = (run.cpu_seconds - cpu_before) / wall;
  f.relay_cores = (client_cpu_at_end.relay - client_cpu_before.relay) / wall;
  f.flooder_cores = (client_cpu_at_end.flooder - client_cpu_before.flooder) / wall;
  f.client_cores = (client_cpu_at_end.all - client_cpu_before.all) / wall;
  f.relay_backlog_peak = static_cast<double>(backlog_peak);
  // Over the heartbeats' whole time, as their slowest: the flood and the
  // three seconds after its end.
  f.serve_turn_max_ms = relay.take_slowest_desktop_turn_ms(kKeptSessionTurns);

  if (kind == Flood::Opens || kind == Flood::OpensAtOnce) {
    if (!sent_at) {
      f.error = "the relay's Opens were not all written";
      return f;
    }
    f.opens_sent = kFloodOpens;
    f.flood_seconds = std::chrono::duration<double>(*sent_at - flood_start).count();
  }
  if (kind == Flood::OpensAtOnce) {
    std::optional<std::size_t> late;
    for (std::size_t i = 0; i < run.pairing_starts.size(); ++i) {
      if (run.pairing_starts[i] - *sent_at >= kLatePhoneAfter) late = i;
    }
    if (!late) {
      f.error = "no new phone opened 4.9 s after the Opens were written";
      return f;
    }
    f.late_pair_after_s = std::chrono::duration<double>(run.pairing_starts[*late] - *sent_at).count();
    f.late_pair_ms = run.pairings[*late];
  }
  f.closes_returned = relay.flood_closes();
  f.connections_opened = static_cast<double>(flood.opened);
  f.message_2s_answered = static_cast<double>(flood.answered);
  if (kind == Flood::DataPour) {
    const auto counts = relay.pour_counts();
    f.opens_sent = static_cast<double>(counts.opens);
    f.data_frames = static_cast<double>(counts.data_frames);
    f.links = relay.desktop_links() - links_before;
    f.pair_after_ms = pairing_ms(daemon);
  } else if (run.beats.empty()) {
    f.error = "the admitted phone's heartbeats went unanswered";
    return f;
  }
  if (run.health.empty()) {
    f.error = "the health probe went unanswered";
    return f;
  }
  f.goals = dz::bench::goal_figures(run, idle);
  f.goals.cores = cores;
  const dz::bench::FloodGoalFigures& g = f.goals;
  std::printf("%s: %.1f s, Opens %.0f, Closes back %.0f, connections %.0f, message 2s %.0f, Data frames %.0f, "
              "links %.0f, heartbeats %.0f (p99 %.1f ms, max %.1f ms), health max %.1f ms, pairings %.0f "
              "(max %.1f ms), peak %.1f MiB, after %.1f MiB, serve %.2f cores; relay thread %.2f, flooder %.2f, "
              "benchmark %.2f cores; frames waiting in the relay for serve at most %.0f\n",
              flood_name(kind), f.flood_seconds, f.opens_sent, f.closes_returned, f.connections_opened,
              f.message_2s_answered, f.data_frames, f.links, g.beats, g.beat_p99_ms, g.beat_max_ms, g.health_max_ms,
              g.pairings, g.pair_ms, g.rss_peak_mib, g.rss_after_mib, g.cores, f.relay_cores,
              f.flooder_cores, f.client_cores, f.relay_backlog_peak);
  // serve's warnings (summaries of the ends before
  // admission by code, the relay link's), the causes behind the figures.
  drain.reset();
  dz::bench::print_serve_warnings(daemon.output(), 40);
  return f;
}

const Figures& figures(Flood kind) { return dz::bench::measured_once(kind, &measure); }

void report(benchmark::State& state, Flood kind, dz::bench::FloodGoal goal) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures(kind));
  }
  const Figures& f = figures(kind);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  state.counters["flood_seconds"] = f.flood_seconds;
  state.counters["daemon_processors"] = 2;
  state.counters["time_wait_at_start"] = f.time_wait_at_start;
  state.counters["relay_thread_cores"] = f.relay_cores;
  state.counters["flooder_cores"] = f.flooder_cores;
  state.counters["benchmark_cores"] = f.client_cores;
  state.counters["relay_backlog_peak_frames"] = f.relay_backlog_peak;
  state.counters["serve_turn_max_ms"] = f.serve_turn_max_ms;
  switch (kind) {
    case Flood::Opens:
    case Flood::OpensAtOnce:
      state.counters["opens_sent"] = f.opens_sent;
      state.counters["closes_returned"] = f.closes_returned;
      break;
    case Flood::SilentPhones: state.counters["connections_opened"] = f.connections_opened; break;
    case Flood::Message1Phones:
      state.counters["connections_opened"] = f.connections_opened;
      state.counters["message_2s_answered"] = f.message_2s_answered;
      break;
    case Flood::DataPour:
      state.counters["opens_sent"] = f.opens_sent;
      state.counters["data_frames_poured"] = f.data_frames;
      state.counters["closes_returned"] = f.closes_returned;
      state.counters["links"] = f.links;
      break;
  }
  const std::string name = flood_name(kind);
  const bool pour = kind == Flood::DataPour;
  if (goal == dz::bench::FloodGoal::Pairing) {
    if (pour) {
      state.counters["idle_pair_ms"] = f.goals.idle_pair_ms;
      state.counters["pair_after_ms"] = f.pair_after_ms;
      return dz::bench::report_figure(state, name + ": new phone pairs once the relay reads again, over 1 s",
                                      f.pair_after_ms / 1000);
    }
    if (kind == Flood::OpensAtOnce) {
      state.counters["late_phone_after_opens_s"] = f.late_pair_after_s;
      state.counters["late_phone_pair_ms"] = f.late_pair_ms;
    }
  }
  // Nothing passes a relay that does not read: under the pour the
  // heartbeats are a figure, not a goal.
  const bool beats = goal == dz::bench::FloodGoal::Heartbeat || goal == dz::bench::FloodGoal::HeartbeatMax;
  dz::bench::report_flood_goal(state, name, goal, f.goals, pour && beats);
}

#define FLOOD_GOAL(flood, goal)                                                          \
  void BM_##flood##_##goal(benchmark::State& state) {                                    \
    report(state, Flood::flood, dz::bench::FloodGoal::goal);                             \
  }                                                                                      \
  BENCHMARK(BM_##flood##_##goal)->Iterations(1)->Unit(benchmark::kMillisecond)

#define FLOOD_GOALS(flood)           \
  FLOOD_GOAL(flood, Heartbeat);      \
  FLOOD_GOAL(flood, HeartbeatMax);   \
  FLOOD_GOAL(flood, Health);         \
  FLOOD_GOAL(flood, Memory);         \
  FLOOD_GOAL(flood, MemoryAfter);    \
  FLOOD_GOAL(flood, Pairing);        \
  FLOOD_GOAL(flood, Cpu)

FLOOD_GOALS(Opens);
FLOOD_GOALS(OpensAtOnce);
FLOOD_GOALS(SilentPhones);
FLOOD_GOALS(Message1Phones);
FLOOD_GOALS(DataPour);

}  // namespace

BENCHMARK_MAIN();
