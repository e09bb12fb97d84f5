// What the flood benchmarks share: the processors they were given and
// pinning threads to some of them, the daemon's processor time and memory
// read from /proc, the health probe's answer time, an admitted phone's
// heartbeats, a new phone's pairing time, a WebSocket upgrade, and a thread
// of its own running a flood's coroutines.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http_test_client.h"
#include "bench_goal.h"
#include "percentile.h"
#include "platform/task.h"
#include "platform/use_tuple.h"
#include "serve_phone.h"
#include "test_support/run_task.h"

namespace dz::bench {

namespace flood_asio = boost::asio;
namespace flood_ws = boost::beast::websocket;
using FloodSocket = flood_ws::stream<flood_asio::ip::tcp::socket>;

// The processors the benchmark was given, read before any thread is pinned.
inline std::vector<int> read_own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

inline const std::vector<int>& own_processors() {
  static const std::vector<int> cpus = read_own_processors();
  return cpus;
}

inline void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// The user and system time in a /proc stat file, in seconds. A thread or
// process that ended while it was read leaves the file empty: it counts
// nothing rather than failing the run.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = all.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > all.size()) return 0;
  std::istringstream fields(all.substr(name_end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's user and system time so far, in seconds.
inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The processor time so far of this process's threads named `name`, or of
// all of them when `name` is empty, in seconds.
inline double own_threads_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (!name.empty() && thread_name != name) continue;
    total += stat_cpu_seconds(task.path() / "stat");
  }
  return total;
}

// How many descriptors a process holds now, or -1 when it cannot be read.
inline long open_descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A process's soft limit on open descriptors (its "Max open files"), or
// -1 when it cannot be read.
inline long soft_open_file_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(std::string("Max open files").size()));
  }
  return -1;
}

// TCP connections in TIME_WAIT in this network namespace (the "tw" of
// /proc/net/sockstat), or -1 when it cannot be read. Every flood leaves
// its closed connections there for a minute, and serve's processor time
// under the next flood tends to grow with them (2,048 message 1 senders,
// two series of four runs one after another: 1.04 and 1.09 processors
// with none left, 1.15 and 1.24 in the fourth runs, with 34,000 left),
// though less than it varies from run to run on a shared machine (1.04 to
// 1.21 in six runs with none left). The floods report it beside their
// processor time, so that two runs' figures can be told apart.
inline long time_wait_sockets() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  bool tcp = false;
  while (in >> word) {
    if (word == "TCP:") tcp = true;
    else if (tcp && word == "tw") {
      long n = -1;
      in >> n;
      return n;
    }
  }
  return -1;
}

// A process's anonymous resident memory (what it allocated) in KiB.
inline long rss_anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The health probe's answer time in milliseconds; a huge figure when it
// was not answered 200.
inline double health_probe_ms(dz::test::HttpClient& client) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = client.request("GET", "/api/health-probe");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply.status == 200 ? ms : 1e9;
}

// The probe on a connection kept from before, as a desktop client that
// stays connected sees it: the door may have closed it as idle at its
// limit, and the client then connects again, which the figure includes.
inline double kept_health_probe_ms(std::unique_ptr<dz::test::HttpClient>& client, std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  try {
    if (health_probe_ms(*client) < 1e9) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  } catch (const std::exception&) {
  }
  try {
    client = std::make_unique<dz::test::HttpClient>(port);
    if (health_probe_ms(*client) < 1e9) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  } catch (const std::exception&) {
  }
  return 1e9;
}

// The probe on a connection of its own, opened for it, as a client that
// has just started sees it; a connection refused or cut counts as
// unanswered.
inline double health_probe_ms(std::uint16_t port) {
  try {
    dz::test::HttpClient client(port);
    return health_probe_ms(client);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a health probe on a new connection failed: %s\n", e.what());
    return 1e9;
  }
}

// A new offer's ticket, or empty when the offer was refused or its
// connection cut (the desktop's client would show an error).
inline std::string offer_ticket(Daemon& daemon) {
  try {
    return daemon.new_ticket();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a pairing offer failed: %s\n", e.what());
    return {};
  }
}

inline Task<void> pause(std::chrono::microseconds d) {
  flood_asio::steady_timer t(co_await flood_asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_tuple);
}

// A WebSocket upgrade of `target` on loopback, binary; nullopt when the
// connection or the upgrade was refused.
inline Task<std::optional<FloodSocket>> upgrade(std::uint16_t port, std::string target) {
  FloodSocket ws(co_await flood_asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(
      flood_asio::ip::tcp::endpoint(flood_asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return std::nullopt;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, use_tuple);
  if (hec) co_return std::nullopt;
  ws.binary(true);
  co_return std::move(ws);
}

// Prints serve's warning lines (the counted summaries of what its limits
// closed or refused, the causes behind a run's figures), at most `most`.
inline void print_serve_warnings(const std::string& output, int most) {
  std::istringstream lines(output);
  int shown = 0;
  for (std::string line; std::getline(lines, line) && shown < most;) {
    if (line.find("WARN") == std::string::npos) continue;
    std::printf("  serve: %s\n", line.c_str());
    ++shown;
  }
  std::fflush(stdout);
}

// One connection holding an unfinished request at a time, until `stop`:
// opened (counted in `opened`), `sent` written (nothing, for a silent
// one), held until the daemon closes it, then opened again at once. The
// flood's end destroys its context and with it the socket.
inline Task<void> unfinished_request(std::uint16_t port, std::string_view sent, const std::atomic<bool>& stop,
                                     std::atomic<long>& opened) {
  auto ex = co_await flood_asio::this_coro::executor;
  while (!stop) {
    flood_asio::ip::tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(
        flood_asio::ip::tcp::endpoint(flood_asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (cec) {
      co_await pause(std::chrono::milliseconds(1));
      continue;
    }
    ++opened;
    bool written = true;
    if (!sent.empty()) {
      auto [wec, wn] = co_await flood_asio::async_write(socket, flood_asio::buffer(sent), use_tuple);
      (void)wn;
      written = !wec;
    }
    if (written) {
      char byte = 0;
      (void)co_await socket.async_read_some(flood_asio::buffer(&byte, 1), use_tuple);
    }
  }
}

// A sender of valid handshake message 1s to the phone door's `target`, one
// connection at a time until `stop`: opened, `message_1` written (`sent`
// counted), and, when `waits_for_answer`, its answer read (message 2
// counted in `answered`, or the close) before the next opens.
inline Task<void> message_1_sender(std::uint16_t port, std::string target, const std::vector<std::uint8_t>& message_1,
                                   bool waits_for_answer, const std::atomic<bool>& stop, std::atomic<long>& sent,
                                   std::atomic<long>& answered) {
  boost::beast::flat_buffer buffer;
  while (!stop) {
    auto ws = co_await upgrade(port, target);
    if (!ws) continue;
    auto [wec, wn] = co_await ws->async_write(flood_asio::buffer(message_1), use_tuple);
    (void)wn;
    if (wec) continue;
    ++sent;
    if (!waits_for_answer) continue;
    auto [rec, rn] = co_await ws->async_read(buffer, use_tuple);
    (void)rn;
    if (!rec) ++answered;
    buffer.consume(buffer.size());
  }
}

// Heartbeats of an admitted phone one after another, 5 ms apart, until
// `until` says so: each round trip in milliseconds. The phone's socket
// lives on the shared context: its heartbeats run there, on one thread at
// a time.
inline void heartbeats_until(dz::probe::ProbeSession& phone, const std::function<bool()>& until,
                             std::vector<double>& out) {
  auto beat = [&]() -> Task<void> {
    while (!until()) {
      double us = co_await heartbeat_round_trip(phone);
      if (us < 0) co_return;
      out.push_back(us / 1000.0);
      co_await pause(std::chrono::milliseconds(5));
    }
  };
  dz::test::run_task(dz::test::shared_io_context(), beat(), std::chrono::minutes(10));
}

// The same for `span`.
inline void heartbeats(dz::probe::ProbeSession& phone, std::chrono::milliseconds span, std::vector<double>& out) {
  const auto end = std::chrono::steady_clock::now() + span;
  heartbeats_until(phone, [end] { return std::chrono::steady_clock::now() >= end; }, out);
}

// A new phone's pairing on its first attempt, as its user sees it: from
// its connection to its credential, in milliseconds, or a huge figure when
// that attempt was refused (a real client reconnects, but the goal is that
// it need not). The offer it scans is asked for first, as the desktop's
// client does before it shows the code.
inline double pairing_ms(Daemon& daemon) {
  using Clock = std::chrono::steady_clock;
  flood_asio::io_context ioc;
  const std::string ticket = offer_ticket(daemon);
  if (ticket.empty()) return 1e9;
  const auto start = Clock::now();
  Daemon::Phone phone = dz::test::run_task(ioc, daemon.pair_phone("New phone", ticket), std::chrono::seconds(30));
  if (phone.credential.empty()) {
    std::fprintf(stderr, "a new phone's first attempt failed after %.0f ms: %s\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - start).count(), phone.error.c_str());
    return 1e9;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A new phone as a real client pairs: its first attempt (as pairing_ms),
// and when that is refused, a new connection with the same ticket 100 ms
// after each refusal until it pairs (for 30 s at most).
struct NewPhone {
  double first_ms = 1e9;  // huge when the first attempt was refused
  double paired_ms = 1e9;  // from the first connection to the credential
  int attempts = 0;
};

inline NewPhone pair_reconnecting(Daemon& daemon) {
  using Clock = std::chrono::steady_clock;
  NewPhone out;
  flood_asio::io_context ioc;
  const std::string ticket = offer_ticket(daemon);
  if (ticket.empty()) return out;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(30)) {
    ++out.attempts;
    Daemon::Phone phone = dz::test::run_task(ioc, daemon.pair_phone("New phone", ticket), std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!phone.credential.empty()) {
      if (out.attempts == 1) out.first_ms = ms;
      out.paired_ms = ms;
      return out;
    }
    if (out.attempts == 1) {
      std::fprintf(stderr, "a new phone's first attempt failed after %.0f ms: %s\n", ms, phone.error.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// What the clients of a flood run measure while it stands (measure_flood).
struct FloodClients {
  std::vector<int> cpus;  // the clients' threads are pinned there
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds length{0};
  // A flood with an end of its own (one sent in full, say): when given,
  // the sampling goes on past `length` until this says the flood is over.
  std::function<bool()> over;
  // How long after the start the first health probe goes.
  std::chrono::milliseconds first_sample{0};
  // A figure of the benchmark's own, taken beside each health probe.
  std::function<void()> sample;
};

struct FloodFigures {
  // Every heartbeat from 500 ms into the flood until the memory after it
  // was read (the flood's end and the memory given back among them).
  std::vector<double> beats;
  // Every health probe from `first_sample` on, the flood's end among them,
  // each on a new connection; and beside each, one on a connection kept
  // from before the flood (a desktop client that stays connected).
  std::vector<double> health, kept_health;
  // Each new phone's first attempt (pairing_ms), one after another from
  // 1.5 s into the flood until its end; and for those refused, the time
  // until the phone, reconnecting as a real client does, paired, and its
  // attempts (pair_reconnecting).
  std::vector<double> pairings;
  std::vector<double> reconnected_ms;
  std::vector<int> reconnected_attempts;
  // When each of those attempts began.
  std::vector<std::chrono::steady_clock::time_point> pairing_starts;
  long peak_kib = 0;
  long after_kib = 0;
  double cpu_seconds = 0;  // the daemon's, when the flood's sampling ended
  std::chrono::steady_clock::time_point sampled_until;

  double beat_p99() const;
  double beat_max() const { return beats.empty() ? 1e9 : *std::max_element(beats.begin(), beats.end()); }
  double health_max() const { return health.empty() ? 1e9 : *std::max_element(health.begin(), health.end()); }
  double kept_health_max() const {
    return kept_health.empty() ? 1e9 : *std::max_element(kept_health.begin(), kept_health.end());
  }
  double pair_max() const { return pairings.empty() ? 1e9 : *std::max_element(pairings.begin(), pairings.end()); }
  // First attempts that were refused.
  double pairings_refused() const {
    return static_cast<double>(std::count_if(pairings.begin(), pairings.end(), [](double ms) { return ms >= 1e9; }));
  }
};

inline double FloodFigures::beat_p99() const { return beats.empty() ? 1e9 : percentile(beats, 0.99); }

// The run every flood benchmark shares, from `clients.start` for
// `clients.length` (and then until `clients.over`, when given): the
// admitted phone's heartbeats (from 500 ms in) and new phones pairing one
// after another (from 1.5 s in; one refused reconnects until it pairs),
// each on a thread of its own; here, every 100 ms, the health probe, the daemon's memory
// and `clients.sample`. Then the flood is told to stop, the pairing
// thread is waited for, `release` ends the flood (its thread joined, what
// it held dropped), and for 3 s more the heartbeats and the probe go on
// (what the daemon does as the flood's connections go and its memory is
// given back is part of the flood) before the memory is read again.
inline FloodFigures measure_flood(Daemon& daemon, dz::probe::ProbeSession& admitted, long idle_kib,
                                  const FloodClients& clients, std::atomic<bool>& stop,
                                  const std::function<void()>& release) {
  using namespace std::chrono_literals;
  FloodFigures f;
  auto kept = std::make_unique<dz::test::HttpClient>(daemon.port());
  (void)kept_health_probe_ms(kept, daemon.port());
  std::atomic<bool> measured{false};
  std::thread beating([&] {
    pin_this_thread(clients.cpus);
    std::this_thread::sleep_for(500ms);
    heartbeats_until(admitted, [&] { return measured.load(); }, f.beats);
  });
  std::thread pairing([&] {
    pin_this_thread(clients.cpus);
    std::this_thread::sleep_for(1500ms);
    while (!stop) {
      f.pairing_starts.push_back(std::chrono::steady_clock::now());
      const NewPhone phone = pair_reconnecting(daemon);
      f.pairings.push_back(phone.first_ms);
      if (phone.attempts > 1) {
        f.reconnected_ms.push_back(phone.paired_ms);
        f.reconnected_attempts.push_back(phone.attempts);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  f.peak_kib = idle_kib;
  std::this_thread::sleep_for(clients.first_sample);
  while (std::chrono::steady_clock::now() - clients.start < clients.length || (clients.over && !clients.over())) {
    f.health.push_back(health_probe_ms(daemon.port()));
    f.kept_health.push_back(kept_health_probe_ms(kept, daemon.port()));
    if (clients.sample) clients.sample();
    f.peak_kib = std::max(f.peak_kib, daemon.rss_kib());
    std::this_thread::sleep_for(100ms);
  }
  f.cpu_seconds = process_cpu_seconds(daemon.pid());
  f.sampled_until = std::chrono::steady_clock::now();
  stop = true;
  pairing.join();
  std::thread releasing(release);
  const auto released_at = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - released_at < 3s) {
    f.health.push_back(health_probe_ms(daemon.port()));
    f.kept_health.push_back(kept_health_probe_ms(kept, daemon.port()));
    f.peak_kib = std::max(f.peak_kib, daemon.rss_kib());
    std::this_thread::sleep_for(100ms);
  }
  releasing.join();
  f.after_kib = daemon.rss_kib();
  measured = true;
  beating.join();
  return f;
}

// What a flood's figures are set beside: the same taken with no flood,
// from the same daemon just before it (the memory after everything the
// phone touches is warm).
struct IdleFigures {
  std::vector<double> beats, health;
  double pair_ms = 0;
  long kib = 0;
};

inline IdleFigures measure_idle(Daemon& daemon, dz::probe::ProbeSession& admitted) {
  IdleFigures idle;
  heartbeats(admitted, std::chrono::seconds(1), idle.beats);
  for (int i = 0; i < 10; ++i) idle.health.push_back(health_probe_ms(daemon.port()));
  idle.pair_ms = pairing_ms(daemon);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  idle.kib = daemon.rss_kib();
  return idle;
}

// The figures every flood benchmark holds to the same goals, each beside
// its idle baseline.
struct FloodGoalFigures {
  double beats = 0, beat_p99_ms = 0, idle_beat_p99_ms = 0, beat_max_ms = 0, idle_beat_max_ms = 0;
  double health_max_ms = 0, kept_health_max_ms = 0, idle_health_max_ms = 0;
  double rss_peak_mib = 0, rss_after_mib = 0;
  // New phones' first attempts: the slowest, how many, how many refused.
  double pair_ms = 0, idle_pair_ms = 0, pairings = 0, pairings_refused = 0;
  // Those refused, reconnecting as a real client does: the slowest to
  // pair and the most attempts one took.
  double reconnected_max_ms = 0, reconnected_max_attempts = 0;
  // The daemon's processor time over the flood, in cores.
  double cores = 0;
};

inline FloodGoalFigures goal_figures(const FloodFigures& run, const IdleFigures& idle) {
  auto max_of = [](const std::vector<double>& v) { return v.empty() ? 1e9 : *std::max_element(v.begin(), v.end()); };
  FloodGoalFigures g;
  g.beats = static_cast<double>(run.beats.size());
  g.beat_p99_ms = run.beat_p99();
  g.idle_beat_p99_ms = percentile(idle.beats, 0.99);
  g.beat_max_ms = run.beat_max();
  g.idle_beat_max_ms = max_of(idle.beats);
  g.health_max_ms = run.health_max();
  g.kept_health_max_ms = run.kept_health_max();
  g.idle_health_max_ms = max_of(idle.health);
  g.rss_peak_mib = static_cast<double>(run.peak_kib - idle.kib) / 1024.0;
  g.rss_after_mib = static_cast<double>(run.after_kib - idle.kib) / 1024.0;
  g.pair_ms = run.pair_max();
  g.idle_pair_ms = idle.pair_ms;
  g.pairings = static_cast<double>(run.pairings.size());
  g.pairings_refused = run.pairings_refused();
  for (double ms : run.reconnected_ms) g.reconnected_max_ms = std::max(g.reconnected_max_ms, ms);
  for (int n : run.reconnected_attempts) {
    g.reconnected_max_attempts = std::max(g.reconnected_max_attempts, static_cast<double>(n));
  }
  return g;
}

enum class FloodGoal { Heartbeat, HeartbeatMax, Health, Memory, MemoryAfter, Pairing, Cpu };

// Reports one goal of the flood `name` with its figure and baseline as
// counters. With `figure_only` the ratio is shown without a bound: a
// flood that by its nature stops what the goal measures (a relay that
// does not read passes no heartbeat).
inline void report_flood_goal(benchmark::State& state, const std::string& name, FloodGoal goal,
                              const FloodGoalFigures& g, bool figure_only = false) {
  auto report = [&](const std::string& what, double ratio) {
    if (figure_only) return report_figure(state, name + ": " + what, ratio);
    report_goal(state, name + ": " + what, ratio, 1, Goal::at_most);
  };
  switch (goal) {
    case FloodGoal::Heartbeat:
      state.counters["heartbeat_p99_ms"] = g.beat_p99_ms;
      state.counters["idle_heartbeat_p99_ms"] = g.idle_beat_p99_ms;
      state.counters["heartbeats"] = g.beats;
      return report("admitted phone heartbeat p99 vs 50 ms", g.beat_p99_ms / 50);
    case FloodGoal::HeartbeatMax:
      state.counters["heartbeat_max_ms"] = g.beat_max_ms;
      state.counters["idle_heartbeat_max_ms"] = g.idle_beat_max_ms;
      state.counters["heartbeats"] = g.beats;
      return report("admitted phone heartbeat max vs 100 ms", g.beat_max_ms / 100);
    case FloodGoal::Health:
      state.counters["health_max_ms"] = g.health_max_ms;
      state.counters["kept_connection_health_max_ms"] = g.kept_health_max_ms;
      state.counters["idle_health_max_ms"] = g.idle_health_max_ms;
      return report("slowest health probe vs 100 ms", g.health_max_ms / 100);
    case FloodGoal::Memory:
      state.counters["rss_above_idle_mib"] = g.rss_peak_mib;
      return report("resident memory above idle at its peak vs 64 MiB", g.rss_peak_mib / 64);
    case FloodGoal::MemoryAfter:
      state.counters["rss_above_idle_after_mib"] = g.rss_after_mib;
      return report("resident memory above idle 3 s after vs 4 MiB", g.rss_after_mib / 4);
    case FloodGoal::Pairing:
      state.counters["pair_ms"] = g.pair_ms;
      state.counters["idle_pair_ms"] = g.idle_pair_ms;
      state.counters["pairings"] = g.pairings;
      state.counters["pairings_refused"] = g.pairings_refused;
      state.counters["reconnected_max_ms"] = g.reconnected_max_ms;
      state.counters["reconnected_max_attempts"] = g.reconnected_max_attempts;
      return report("slowest new phone's first attempt vs 1 s", g.pair_ms / 1000);
    case FloodGoal::Cpu:
      state.counters["daemon_cores"] = g.cores;
      return report("daemon processor time vs one core", g.cores);
  }
}

// A flood's figures, measured the first time they are asked for: every
// goal of a flood is read from its one run.
template <class Kind, class Figures>
const Figures& measured_once(Kind kind, Figures (*measure)(Kind)) {
  static std::map<Kind, Figures> runs;
  auto it = runs.find(kind);
  if (it == runs.end()) it = runs.emplace(kind, measure(kind)).first;
  return it->second;
}

// serve logs what it refuses and closes: its output is read throughout a
// flood, or the pipe would fill and hold serve's logging, and every worker
// with it.
class OutputDrain {
 public:
  explicit OutputDrain(Daemon& daemon)
      : thread_([this, &daemon] {
          while (reading_) (void)daemon.wait_for_output("\x01", std::chrono::milliseconds(20));
        }) {}
  ~OutputDrain() {
    reading_ = false;
    thread_.join();
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

 private:
  std::atomic<bool> reading_{true};
  std::thread thread_;
};

// Runs a flood's coroutines on one io_context on its own thread, pinned
// to `cpus`, until join().
class Flooder {
 public:
  Flooder(std::vector<int> cpus, std::function<void(flood_asio::io_context&)> start)
      : thread_([this, cpus = std::move(cpus), start = std::move(start)] {
          // Named, so that its processor time can be told apart
          // (own_threads_cpu_seconds("flooder")).
          pthread_setname_np(pthread_self(), "flooder");
          pin_this_thread(cpus);
          // The flood stands for clients on machines of their own: on the
          // processor it shares with the benchmark's own relay and
          // measuring clients it takes what they leave, not a fair half.
          // At a fair share, beside 2,048 relay phones sending message 1,
          // the admitted phone's slowest heartbeat took 72-134 ms, the
          // test relay's thread waiting for the flood's; at nice 10 69-75
          // ms; at the idle class 13-23 ms, with no smaller a flood
          // (11,640-15,158 message 2s answered, against 10,777-12,647).
          sched_param none{};
          (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
          auto work = flood_asio::make_work_guard(*ioc_);
          start(*ioc_);
          while (!done_) ioc_->run_for(std::chrono::milliseconds(50));
        }) {}
  ~Flooder() { end(); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  /// Ends the flood: its thread stops, `drop_handed_out` drops the
  /// connections the flood handed out of its coroutines (their sockets
  /// belong to the flood's context, so they go first), and then every
  /// connection the coroutines still hold is closed with the context, so
  /// that what the daemon keeps afterwards is its own.
  void end(const std::function<void()>& drop_handed_out = {}) {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (drop_handed_out) drop_handed_out();
    ioc_.reset();
  }

 private:
  std::optional<flood_asio::io_context> ioc_{std::in_place};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace dz::bench
