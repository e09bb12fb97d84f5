// One local client holding thousands of unfinished connections to the HTTP
// door of a running `diverez serve` (the release binary next to this
// benchmark), serve pinned to the first two processors the benchmark was
// given and the flood to the third (the measuring clients and the test
// relay share it at a higher priority than the flood, so that what they
// time is serve's). Each row of the table runs twice for kFloodTime, each
// time with a serve of its own: once with phones on serve's own port and
// once with phones through a test relay that serve dials (a serve with a
// relay offers only the relay's route, so a phone pairs on one path or the
// other). The rows:
//  - N connections (2,000, 6,000 and 12,000) of one kind of holder: one
//    that writes one byte and nothing more; a request head cut short; a
//    whole `POST` head with a Content-Length and never a byte of body;
//    one that writes nothing at all; such a `POST` head that asks to be
//    invited before its body (`Expect: 100-continue`), whose body never
//    comes once it is. Each connection the daemon closes is
//    opened again at once, so the flood stands throughout;
//  - 6,000 silent connections against a serve started under a hard limit
//    of 4,096 descriptors (which sizes its caps to fit);
//  - an honest upload of 8,000 bytes written 1,000 bytes every 100 ms (and
//    every 40 ms as the control), one after another, beside 128
//    connections holding a `POST` head whose body never comes: how many
//    were answered of those attempted (goal: all).
// Meanwhile, and through the flood's end until 3 s after its connections
// went: the health probe on a new connection every 100 ms (goal: the
// slowest within 100 ms); new phones pairing one after another from 1.5 s
// in, each on its first attempt (goal: the slowest within 1 s, on serve's
// port and through the relay); the heartbeat round trips of a phone
// admitted before the flood on serve's port (goals: p99 within 50 ms, the
// slowest within 100 ms; through the relay they are counters); serve's
// resident memory above its idle size at the peak (goal: under 64 MiB);
// and the descriptors serve holds at their peak against its soft limit,
// which its caps were sized from (goal: within it). Beside each figure its
// baseline from the same serve just before the flood. The flood's size
// (its sockets at the peak, and the connections it opened in all), serve's processor time, and how busy every processor of the
// machine was meanwhile are counters, and printed with serve's warnings.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "flood_load.h"
#include "platform/open_file_limit.h"
#include "remote_relay/test_relay.h"
#include "serve_phone.h"

namespace {

using dz::bench::Daemon;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for 12,000 connections to stand (the kernel queues 4,096 for
// the listener; the rest retry their SYN after 1 s) and for several new
// phones to pair on either path while they do.
constexpr auto kFloodTime = 6s;
// The flood client's own descriptors: 12,000 connections, the test relay's
// both ends and the measuring clients, within the machine's hard limit.
constexpr std::uint64_t kClientDescriptors = 20'000;
// A local upload's pieces and how many: the slow client of the row.
constexpr std::size_t kUploadBytes = 8'000;
constexpr std::size_t kUploadPiece = 1'000;
// How long an upload waits for its answer: past serve's 10 s head and body
// limits, so a connection serve kept waiting shows as unanswered, not cut.
constexpr auto kUploadAnswerLimit = 15s;

struct Holder {
  const char* name;
  std::string_view bytes;  // what each connection writes before it waits
};

constexpr Holder kOneByte{"one byte", "G"};
constexpr Holder kPartialHead{"a head cut short", "GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: "};
constexpr Holder kBodylessPost{"a POST head whose body never comes",
                               "POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: 1000\r\n\r\n"};
constexpr Holder kSilent{"nothing", ""};
// Asks to be invited before its body (as curl does for a large upload):
// it waits for a place ahead of those still sending, and once invited its
// body never comes.
constexpr Holder kInvitedPost{"a POST head asking to be invited whose body never comes",
                              "POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"};

struct Row {
  std::string key;  // the benchmark's name
  Holder holder;
  int connections;
  std::uint64_t open_file_limit;  // serve's hard limit; 0 for the machine's
  std::chrono::milliseconds upload_pause;  // between an upload's pieces; 0: no upload
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    const std::pair<const char*, Holder> kinds[] = {
        {"one_byte", kOneByte},
        {"partial_head", kPartialHead},
        {"bodyless_post", kBodylessPost},
        {"silent", kSilent},
        {"invited_post", kInvitedPost}};
    for (const auto& [key, holder] : kinds) {
      for (int n : {2'000, 6'000, 12'000}) out.push_back({std::string(key) + "_" + std::to_string(n), holder, n, 0, 0ms});
    }
    out.push_back({"silent_6000_limit_4096", kSilent, 6'000, 4'096, 0ms});
    out.push_back({"upload_every_100ms", kBodylessPost, 128, 0, 100ms});
    out.push_back({"upload_every_40ms", kBodylessPost, 128, 0, 40ms});
    return out;
  }();
  return table;
}

std::string with_thousands(long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string row_name(const Row& row) {
  std::string name = "door: " + with_thousands(row.connections) + " connections writing " + row.holder.name;
  if (row.open_file_limit != 0) name += ", serve's limit " + with_thousands(static_cast<long>(row.open_file_limit));
  if (row.upload_pause > 0ms) {
    name += ", beside an upload of 1,000 bytes every " + std::to_string(row.upload_pause.count()) + " ms";
  }
  return name;
}

struct Figures {
  std::string error;
  dz::bench::FloodGoalFigures goals;
  // The flood's size: its sockets at the peak, and the connections it
  // opened in all.
  double sockets_peak = 0, opened = 0;
  double descriptors_idle = 0, descriptors_peak = 0, descriptor_limit = 0;
  double uploads = 0, uploads_answered = 0, upload_max_ms = 0;
  double cores = 0;
  // Closed connections the floods before left (dz::bench::time_wait_sockets).
  double time_wait_at_start = 0;
};

// ---- the slow upload -----------------------------------------------------

// A request on a new loopback connection, written in `pieces` with
// `pause` between them, timed from the connect: until the connection
// stood (the kernel's handshake, in which serve takes no part) and until
// the answer's status line (nothing of it when it was cut or went
// unanswered).
struct RawAnswer {
  std::string status;
  double connect_ms = 0, answer_ms = 0;
};

RawAnswer raw_request(std::uint16_t port, const std::vector<std::string_view>& pieces,
                      std::chrono::milliseconds pause) {
  RawAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kUploadAnswerLimit).count(), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  const auto start = Clock::now();
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  out.connect_ms = ms_since(start);
  for (std::size_t i = 0; sent && i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    sent = send_all(pieces[i]);
  }
  std::string answer;
  char buf[512];
  while (sent && answer.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  out.answer_ms = ms_since(start);
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = answer.substr(0, answer.find("\r\n"));
  return out;
}

// One upload of kUploadBytes in pieces `pause` apart on a new connection.
// Its body is a device approval that names no device, padded with spaces,
// so serve reads it whole before it answers.
RawAnswer slow_upload(std::uint16_t port, std::chrono::milliseconds pause) {
  std::string body = R"({"id":"no-such-device","approve":false})";
  body.resize(kUploadBytes, ' ');
  const std::string head = "POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(kUploadBytes) + "\r\n\r\n";
  // The head goes with the first piece, as a client writes them.
  const std::string first = head + body.substr(0, kUploadPiece);
  std::vector<std::string_view> pieces{first};
  for (std::size_t at = kUploadPiece; at < body.size(); at += kUploadPiece) {
    pieces.push_back(std::string_view(body).substr(at, kUploadPiece));
  }
  return raw_request(port, pieces, pause);
}

// The health probe on a new connection, its connect timed apart: where a
// slow probe waited, in the kernel (beside the flood on the benchmark's
// processor) or in serve.
RawAnswer split_health_probe(std::uint16_t port) {
  return raw_request(port, {"GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 0ms);
}

// ---- the machine ---------------------------------------------------------

// Each processor's busy and total jiffies from /proc/stat.
std::vector<std::pair<long long, long long>> processor_jiffies() {
  std::ifstream in("/proc/stat");
  std::vector<std::pair<long long, long long>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(line.find(' ')));
    long long v = 0, total = 0, idle = 0;
    for (int i = 0; fields >> v; ++i) {
      total += v;
      if (i == 3 || i == 4) idle += v;  // idle, iowait
    }
    out.emplace_back(total - idle, total);
  }
  return out;
}

// How busy each processor was between two readings, as "0:12% 1:80% ...".
std::string busy_shares(const std::vector<std::pair<long long, long long>>& before,
                        const std::vector<std::pair<long long, long long>>& after) {
  std::string out;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const long long total = after[i].second - before[i].second;
    const long long busy = after[i].first - before[i].first;
    out += std::to_string(i) + ":" + std::to_string(total > 0 ? busy * 100 / total : 0) + "% ";
  }
  return out;
}

// ---- the measurement -----------------------------------------------------

// A run's key: the row's index, twice, and whether its phones go through
// the relay.
std::size_t run_key(std::size_t row, bool through_relay) { return row * 2 + (through_relay ? 1 : 0); }

Figures measure(std::size_t key) {
  const Row& row = rows()[key / 2];
  const bool through_relay = key % 2 == 1;
  Figures f;
  (void)dz::raise_open_file_limit(kClientDescriptors);
  const std::vector<int> cpus = dz::bench::own_processors();
  if (cpus.size() < 3) {
    f.error = "needs three processors: two for serve, the rest for the flood, the relay and the clients";
    return f;
  }
  const std::vector<int> others(cpus.begin() + 2, cpus.end());
  // The relay's threads, started next, run there too.
  dz::bench::pin_this_thread(others);
  dz::test::TestRelayOptions options;
  options.record_frames = false;
  std::optional<dz::test::TestRelay> relay;
  dz::test::ScopedTempDir dir;
  std::vector<std::string> relay_args;
  if (through_relay) {
    relay.emplace(options);
    const auto secret = dir.path() / "relay-secret";
    dz::test::write_file(secret, relay->options().secret, 0600);
    relay_args = {"--relay-url", relay->url(), "--relay-route-id", relay->options().route_id, "--relay-secret-file",
                  secret.string()};
  }
  Daemon daemon(relay_args, through_relay ? "remote opaque relay connected" : "",
                std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), row.open_file_limit);
  if (!daemon.ready()) {
    f.error = "serve did not pair a phone";
    return f;
  }
  std::optional<dz::bench::OutputDrain> drain(std::in_place, daemon);
  auto admitted = dz::test::run_task(dz::test::shared_io_context(), daemon.resume());
  if (!admitted) {
    f.error = "the admitted phone did not resume";
    return f;
  }

  // Idle: the same answers without the flood.
  const dz::bench::IdleFigures idle = dz::bench::measure_idle(daemon, *admitted);
  f.descriptors_idle = static_cast<double>(dz::bench::open_descriptors(daemon.pid()));
  f.descriptor_limit = static_cast<double>(dz::bench::soft_open_file_limit(daemon.pid()));

  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  const std::vector<int> flood_cpu{others[0]};
  const std::vector<int> client_cpus(others.size() > 1 ? others.begin() + 1 : others.begin(), others.end());
  dz::bench::pin_this_thread(client_cpus);
  const auto machine_before = processor_jiffies();
  const long own_before = dz::bench::open_descriptors(getpid());
  f.time_wait_at_start = static_cast<double>(dz::bench::time_wait_sockets());
  const double cpu_before = dz::bench::process_cpu_seconds(daemon.pid());
  const auto flood_start = Clock::now();
  // The flood runs below the measuring clients that share its processor
  // (Flooder): a client's time is serve's answer, not the flood's turn of
  // the processor.
  dz::bench::Flooder flooder(flood_cpu, [&](asio::io_context& ioc) {
    for (int i = 0; i < row.connections; ++i) {
      asio::co_spawn(ioc, dz::bench::unfinished_request(daemon.port(), row.holder.bytes, stop, opened),
                     asio::detached);
    }
  });

  // The uploads, one after another.
  std::vector<double> uploads;  // the answered ones' times; an unanswered one is huge
  std::vector<std::string> statuses;
  std::optional<std::thread> uploading;
  if (row.upload_pause > 0ms) {
    uploading.emplace([&] {
      dz::bench::pin_this_thread(client_cpus);
      std::this_thread::sleep_for(500ms);
      while (!stop) {
        const RawAnswer upload = slow_upload(daemon.port(), row.upload_pause);
        uploads.push_back(upload.status.empty() ? 1e9 : upload.answer_ms);
        if (!upload.status.empty() && std::find(statuses.begin(), statuses.end(), upload.status) == statuses.end()) {
          statuses.push_back(upload.status);
        }
      }
    });
  }

  long fd_peak = static_cast<long>(f.descriptors_idle);
  long sockets_peak = 0;
  dz::bench::FloodClients clients;
  clients.cpus = client_cpus;
  clients.start = flood_start;
  clients.length = kFloodTime;
  clients.first_sample = 500ms;
  clients.sample = [&] {
    fd_peak = std::max(fd_peak, dz::bench::open_descriptors(daemon.pid()));
    // The flood's sockets as the kernel has them (connecting, standing, or
    // closed by serve and not yet seen so by the flooder), which the
    // flooder's own count of connections it saw standing misses: at full
    // churn it learns of most connections only after serve closed them.
    sockets_peak = std::max(sockets_peak, dz::bench::open_descriptors(getpid()) - own_before);
  };
  // Beside the probes the goal reads, one with its connect timed apart as
  // the flood's connections pour in (with the first of those) and one as
  // they are all closed at once, where the slowest probes fell.
  RawAnswer at_start, at_end;
  std::thread starting([&] {
    dz::bench::pin_this_thread(client_cpus);
    std::this_thread::sleep_until(flood_start + clients.first_sample);
    at_start = split_health_probe(daemon.port());
  });
  double closing_ms = 0;
  dz::bench::FloodFigures run = dz::bench::measure_flood(daemon, *admitted, idle.kib, clients, stop, [&] {
    std::thread ending([&] { at_end = split_health_probe(daemon.port()); });
    // The flood's sockets are closed where the flood ran, below the
    // measuring clients as the flood was: 12,000 closes are 100-250 ms of
    // a processor (the kernel tears each loopback connection down there),
    // which taken at the clients' own priority on their processor held up
    // the probe beside them.
    dz::bench::pin_this_thread(flood_cpu);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    const auto closing = Clock::now();
    flooder.end();
    closing_ms = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    ending.join();
  });
  starting.join();
  if (uploading) uploading->join();
  const double wall = std::chrono::duration<double>(run.sampled_until - flood_start).count();
  const std::string machine = busy_shares(machine_before, processor_jiffies());
  if (run.beats.empty() || run.health.empty()) {
    f.error = "the admitted phone or the health probe went unanswered";
    return f;
  }
  f.goals = dz::bench::goal_figures(run, idle);
  f.goals.cores = (run.cpu_seconds - cpu_before) / wall;
  f.cores = f.goals.cores;
  f.sockets_peak = static_cast<double>(sockets_peak);
  f.opened = static_cast<double>(opened);
  f.descriptors_peak = static_cast<double>(fd_peak);
  f.uploads = static_cast<double>(uploads.size());
  f.uploads_answered =
      static_cast<double>(std::count_if(uploads.begin(), uploads.end(), [](double ms) { return ms < 1e9; }));
  for (double ms : uploads) {
    if (ms < 1e9) f.upload_max_ms = std::max(f.upload_max_ms, ms);
  }

  const dz::bench::FloodGoalFigures& g = f.goals;
  // How the probe's times spread tells a rare stall from a door that makes
  // every request wait.
  const double health_p50 = dz::bench::percentile(run.health, 0.5), health_p90 = dz::bench::percentile(run.health, 0.9);
  const auto health_over_50 = std::count_if(run.health.begin(), run.health.end(), [](double ms) { return ms > 50; });
  // The slowest probe's place: the first few while the flood's
  // connections pour in, the last some 30 after they were all closed at
  // once (a probe goes every 100 ms or so).
  const long slowest = std::max_element(run.health.begin(), run.health.end()) - run.health.begin();
  std::printf("%s, phones %s: %.0f flood sockets at the peak, opened %.0f in %.1f s; health max %.1f ms (idle %.1f; "
              "p50 %.1f, p90 %.1f, %ld of %zu over 50 ms, the slowest the %ldth); "
              "pairings %.0f, %.0f refused, max %.1f ms (idle %.1f); heartbeats %.0f, p99 %.1f ms, max %.1f ms "
              "(idle %.1f, %.1f); memory above idle %.1f MiB at the peak, %.1f MiB after; descriptors %.0f idle, "
              "%.0f at the peak, soft limit %.0f; serve %.2f cores",
              row_name(row).c_str(), through_relay ? "through the relay" : "on serve's port", f.sockets_peak, f.opened,
              wall, g.health_max_ms, g.idle_health_max_ms, health_p50, health_p90,
              static_cast<long>(health_over_50), run.health.size(),
              slowest + 1, g.pairings, g.pairings_refused, g.pair_ms, g.idle_pair_ms,
              g.beats, g.beat_p99_ms, g.beat_max_ms, g.idle_beat_p99_ms, g.idle_beat_max_ms, g.rss_peak_mib,
              g.rss_after_mib, f.descriptors_idle, f.descriptors_peak, f.descriptor_limit, f.cores);
  if (row.upload_pause > 0ms) {
    std::printf("; uploads answered %.0f of %.0f, slowest %.0f ms, answered", f.uploads_answered, f.uploads,
                f.upload_max_ms);
    for (const std::string& s : statuses) std::printf(" \"%s\"", s.c_str());
  }
  auto ended = [](const RawAnswer& a) { return a.status.empty() ? "ended unanswered" : "answered"; };
  std::printf("\n  a probe as the flood began: connect %.1f ms, %s at %.1f ms; as its sockets were closed (in %.0f "
              "ms): connect %.1f ms, %s at %.1f ms\n",
              at_start.connect_ms, ended(at_start), at_start.answer_ms, closing_ms, at_end.connect_ms, ended(at_end),
              at_end.answer_ms);
  std::printf("  processors busy meanwhile: %s\n", machine.c_str());
  // serve's warnings: the door's counted summaries behind the figures.
  drain.reset();
  dz::bench::print_serve_warnings(daemon.output(), 12);
  return f;
}

const Figures& figures(std::size_t key) { return dz::bench::measured_once(key, &measure); }

enum class Goal { Health, Pairing, RelayPairing, Heartbeat, HeartbeatMax, Memory, Descriptors, Uploads };

// Every goal but the relay's is read from the run on serve's own port.
void report(benchmark::State& state, std::size_t index, Goal goal) {
  const std::size_t key = run_key(index, goal == Goal::RelayPairing);
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures(key));
  }
  const Figures& f = figures(key);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const Row& row = rows()[index];
  const std::string name = row_name(row);
  state.counters["connections"] = row.connections;
  state.counters["sockets_peak"] = f.sockets_peak;
  state.counters["opened"] = f.opened;
  state.counters["daemon_cores"] = f.cores;
  state.counters["daemon_processors"] = 2;
  state.counters["time_wait_at_start"] = f.time_wait_at_start;
  switch (goal) {
    case Goal::Health: return dz::bench::report_flood_goal(state, name, dz::bench::FloodGoal::Health, f.goals);
    case Goal::Pairing:
      return dz::bench::report_flood_goal(state, name + ", on serve's port", dz::bench::FloodGoal::Pairing, f.goals);
    case Goal::RelayPairing:
      // The same run's admitted phone and probe, through the relay.
      state.counters["heartbeat_p99_ms"] = f.goals.beat_p99_ms;
      state.counters["heartbeat_max_ms"] = f.goals.beat_max_ms;
      state.counters["health_max_ms"] = f.goals.health_max_ms;
      return dz::bench::report_flood_goal(state, name + ", through the relay", dz::bench::FloodGoal::Pairing,
                                          f.goals);
    case Goal::Heartbeat: return dz::bench::report_flood_goal(state, name, dz::bench::FloodGoal::Heartbeat, f.goals);
    case Goal::HeartbeatMax:
      return dz::bench::report_flood_goal(state, name, dz::bench::FloodGoal::HeartbeatMax, f.goals);
    case Goal::Memory: return dz::bench::report_flood_goal(state, name, dz::bench::FloodGoal::Memory, f.goals);
    case Goal::Descriptors:
      state.counters["descriptors_idle"] = f.descriptors_idle;
      state.counters["descriptors_peak"] = f.descriptors_peak;
      state.counters["descriptor_soft_limit"] = f.descriptor_limit;
      return dz::bench::report_goal(state, name + ": serve's descriptors at their peak vs its soft limit",
                                    f.descriptors_peak / f.descriptor_limit, 1, dz::bench::Goal::at_most);
    case Goal::Uploads:
      state.counters["uploads"] = f.uploads;
      state.counters["uploads_answered"] = f.uploads_answered;
      state.counters["upload_max_ms"] = f.upload_max_ms;
      return dz::bench::report_goal(state, name + ": uploads answered of those attempted",
                                    f.uploads > 0 ? f.uploads_answered / f.uploads : 0, 1,
                                    dz::bench::Goal::at_least);
  }
}

void register_rows() {
  const std::pair<Goal, const char*> goals[] = {
      {Goal::Health, "Health"},       {Goal::Pairing, "Pairing"},           {Goal::RelayPairing, "RelayPairing"},
      {Goal::Heartbeat, "Heartbeat"}, {Goal::HeartbeatMax, "HeartbeatMax"}, {Goal::Memory, "Memory"},
      {Goal::Descriptors, "Descriptors"}, {Goal::Uploads, "Uploads"}};
  for (std::size_t i = 0; i < rows().size(); ++i) {
    for (const auto& [goal, goal_name] : goals) {
      if (goal == Goal::Uploads && rows()[i].upload_pause == 0ms) continue;
      benchmark::RegisterBenchmark(("BM_Door/" + rows()[i].key + "/" + goal_name).c_str(),
                                   [i, goal = goal](benchmark::State& state) { report(state, i, goal); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_rows();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
