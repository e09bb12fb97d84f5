// Delivery latency of one desktop event to 64 subscribers, at 1,000 events
// per second: through the event WebSocket (the real HttpServer, router and
// guards, one stream per client, frames read by Beast WebSocket clients over
// loopback) beside the same fan-out through the event bus alone (64
// receivers awaiting on the runtime). Goal: WebSocket p99 under 5 ms, a
// delay a user would notice whatever the machine, so the table's ratio is
// the p99 over 5 ms (met at most 1); the bus figures beside it show how much
// of it is the fan-out itself.
//
// The publisher stamps each event's publication time (steady clock) by its
// sequence number just before publishing and paces itself to one event per
// millisecond; every receiver takes the time when the event's frame (or the
// bus value) reaches it. The first kWarmupEvents of each run are not
// counted.
//
// Counters, one run: bus_p50_us, bus_p99_us (baseline), ws_p50_us,
// ws_p99_us, p99_of_bus (ws p99 over bus p99).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/event_api.h"
#include "api/http_server.h"
#include "api/router.h"
#include "bench_goal.h"
#include "events/event_bus.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "services/app_state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dz::use_tuple;

constexpr int kClients = 64;
constexpr int kEventsPerSecond = 1000;
constexpr int kWarmupEvents = 250;
constexpr int kMeasuredEvents = 2000;
constexpr int kEvents = kWarmupEvents + kMeasuredEvents;
constexpr double kGoalP99Us = 5000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Publication times by sequence number (1-based).
struct Stamps {
  Stamps() : at(kEvents + 1) {}
  std::vector<std::atomic<std::int64_t>> at;
};

// A realistic event: a device record as the approval flow publishes it.
dz::EventKind sample_event() {
  dz::DeviceRecord d{"0b7c6a2e-5d0e-4f43-9a57-6c1c3e0f7b21", "Pixel 8",  "A1B2-C3D4-E5F6-0718-293A",
                     "cGhvbmUtc3RhdGljLWtleS1iYXNlNjR1cmwtZm9ybQ", dz::DeviceStatus::Allowed, 1700000000000,
                     1700000000000};
  return dz::EventKind::DeviceChanged{d};
}

// Publishes kEvents at kEventsPerSecond, stamping each just before.
void publish_paced(const dz::EventBus& bus, Stamps& stamps) {
  const auto start = Clock::now();
  const dz::EventKind kind = sample_event();
  for (int i = 0; i < kEvents; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / kEventsPerSecond));
    stamps.at[static_cast<std::size_t>(i) + 1].store(now_ns(), std::memory_order_release);
    (void)bus.publish_event(kind);
  }
}

struct Percentiles {
  double p50_us = 0;
  double p90_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  /// Process CPU time (daemon side and clients together) per delivery.
  double cpu_us_per_delivery = 0;
};

// CPU time of the whole process, user and system, in microseconds.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

Percentiles percentiles(std::vector<std::int64_t> ns) {
  if (ns.empty()) return {};
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1000.0; };
  return {at(0.50), at(0.90), at(0.99), at(0.999)};
}

void keep(std::vector<std::int64_t>& out, const Stamps& stamps, std::uint64_t sequence, std::int64_t received) {
  if (sequence <= kWarmupEvents || sequence > kEvents) return;
  out.push_back(received - stamps.at[sequence].load(std::memory_order_acquire));
}

// ---- Baseline: the bus alone ---------------------------------------------------

dz::Task<std::vector<std::int64_t>> bus_receiver(dz::EventReceiver rx, const Stamps& stamps) {
  std::vector<std::int64_t> out;
  out.reserve(kMeasuredEvents);
  for (;;) {
    auto e = co_await rx.recv();
    if (!e) {
      if (e.error().kind == dz::RecvError::Kind::Lagged) continue;
      break;
    }
    keep(out, stamps, (*e)->sequence, now_ns());
    if ((*e)->sequence == kEvents) break;
  }
  co_return out;
}

Percentiles run_bus(dz::Runtime& rt) {
  dz::EventBus bus(512);
  Stamps stamps;
  std::vector<std::future<std::vector<std::int64_t>>> done;
  for (int i = 0; i < kClients; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(rt.executor()), bus_receiver(bus.subscribe_events(), stamps),
                                  asio::use_future));
  }
  const double cpu_before = process_cpu_us();
  publish_paced(bus, stamps);
  std::vector<std::int64_t> all;
  for (auto& d : done) {
    auto part = d.get();
    all.insert(all.end(), part.begin(), part.end());
  }
  const double cpu = process_cpu_us() - cpu_before;
  Percentiles p = percentiles(std::move(all));
  p.cpu_us_per_delivery = cpu / (static_cast<double>(kEvents) * kClients);
  return p;
}

// ---- The event WebSocket ----------------------------------------------------------

dz::Task<std::vector<std::int64_t>> ws_client(std::uint16_t port, const Stamps& stamps,
                                              std::shared_ptr<std::atomic<int>> connected) {
  std::vector<std::int64_t> out;
  out.reserve(kMeasuredEvents);
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return out;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/v1/events", use_tuple);
  if (hec) co_return out;
  connected->fetch_add(1);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) break;
    const std::int64_t received = now_ns();
    std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    // {"sequence":N,...
    const std::uint64_t sequence = std::stoull(std::string(frame.substr(frame.find(':') + 1, 20)));
    buffer.consume(n);
    keep(out, stamps, sequence, received);
    if (sequence == kEvents) break;
  }
  co_return out;
}

Percentiles run_websocket(dz::Runtime& server_rt, asio::io_context& clients) {
  dz::AppState state;
  state.events = std::make_shared<dz::EventBus>(512);
  // The door holds 32 streams at once by default (what one desktop client
  // needs, and a bound on a client that opens streams and never closes
  // them); the fan-out measured here is to kClients streams.
  dz::api::HttpServerOptions options;
  options.max_streams = kClients;
  auto bound = dz::api::HttpServer::bind(server_rt.executor(), *dz::SocketAddress::parse("127.0.0.1:0"),
                                         dz::api::make_api_service(dz::api::event_api_router(state), std::nullopt),
                                         options);
  if (!bound) std::abort();
  std::shared_ptr<dz::api::HttpServer> server = *bound;
  asio::co_spawn(server_rt.executor(), server->run(), asio::detached);

  Stamps stamps;
  auto connected = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<std::vector<std::int64_t>>> done;
  for (int i = 0; i < kClients; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(clients), ws_client(server->local_port(), stamps, connected),
                                  asio::use_future));
  }
  // Every stream subscribes once its upgrade is answered; a stream refused
  // or lost would leave this wait, and the benchmark, hanging.
  const auto subscribed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state.events->subscriber_count() < static_cast<std::size_t>(kClients)) {
    if (std::chrono::steady_clock::now() > subscribed_by) {
      std::fprintf(stderr, "only %zu of %d event streams subscribed\n", state.events->subscriber_count(), kClients);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu_before = process_cpu_us();
  publish_paced(*state.events, stamps);
  std::vector<std::int64_t> all;
  for (auto& d : done) {
    auto part = d.get();
    all.insert(all.end(), part.begin(), part.end());
  }
  const double cpu = process_cpu_us() - cpu_before;
  server->begin_shutdown();
  server->close_all();
  Percentiles p = percentiles(std::move(all));
  p.cpu_us_per_delivery = cpu / (static_cast<double>(kEvents) * kClients);
  return p;
}

void BM_EventFanout64(benchmark::State& state) {
  // The daemon's runtime and the clients get half the processors each.
  const std::size_t cores = std::max(4u, std::thread::hardware_concurrency());
  dz::Runtime server_rt(cores / 2);
  asio::io_context clients;
  auto work = asio::make_work_guard(clients);
  std::vector<std::thread> client_threads;
  for (std::size_t i = 0; i < cores / 2; ++i) client_threads.emplace_back([&clients] { clients.run(); });

  Percentiles bus;
  Percentiles ws;
  for (auto _ : state) {
    bus = run_bus(server_rt);
    ws = run_websocket(server_rt, clients);
  }
  work.reset();
  clients.stop();
  for (auto& t : client_threads) t.join();

  state.counters["bus_p50_us"] = bus.p50_us;
  state.counters["bus_p99_us"] = bus.p99_us;
  state.counters["bus_p90_us"] = bus.p90_us;
  state.counters["bus_p999_us"] = bus.p999_us;
  state.counters["ws_p90_us"] = ws.p90_us;
  state.counters["ws_p999_us"] = ws.p999_us;
  state.counters["ws_p50_us"] = ws.p50_us;
  state.counters["ws_p99_us"] = ws.p99_us;
  state.counters["bus_cpu_us_per_delivery"] = bus.cpu_us_per_delivery;
  state.counters["ws_cpu_us_per_delivery"] = ws.cpu_us_per_delivery;
  state.counters["p99_of_bus"] = bus.p99_us > 0 ? ws.p99_us / bus.p99_us : 0;
  if (ws.p99_us <= 0) {
    // No measured event reached a client: a zero would read as a goal met.
    state.SkipWithError("no event reached a WebSocket client");
    return;
  }
  dz::bench::report_goal(state, "event WebSocket p99, 64 clients at 1,000 events/s, vs 5 ms", ws.p99_us / kGoalP99Us,
                         1.0, dz::bench::Goal::at_most);
}
BENCHMARK(BM_EventFanout64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
