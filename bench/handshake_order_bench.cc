// The order in which a spent handshake budget serves the message 1s
// waiting for their turn, newest first (serve's) against arrival order, on
// the phone's local door in process (the local API's server with the
// daemon's own limits: 512 handshake places, 1,024 session slots, 1,000
// handshakes a second), the server's two threads pinned to two processors
// and the flood on a third. One client keeps valid message 1s in flight,
// each connection waiting for its answer (message 2 or the close) before
// the next opens: 64 connections, 512 (as many as the places: the sender
// is paced by the budget) and 2,048 (four times the
// places: newcomers evict the oldest place holders, and the evicted
// reconnect at once). Meanwhile new phones pair one after another, each on
// its first attempt, from its connection to its credential. The two orders
// alternate, two rounds each, in the same run; reported for each flood:
//  - the slowest first attempt that paired, newest first, vs 1 s (goal);
//  - the same in arrival order (the baseline, as a figure vs 1 s);
//  - the share of first attempts refused, in either order (figures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_world.h"
#include "bench_goal.h"
#include "e2ee_probe/probe_session.h"
#include "flood_load.h"
#include "percentile.h"
#include "platform/open_file_limit.h"
#include "secure_channel/pairing.h"
#include "test_support/run_task.h"

namespace {

using dz::Task;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFloodTime = 6s;
constexpr int kRounds = 2;

struct Attempts {
  std::vector<double> paired_ms;
  int refused = 0;
  long message_1s = 0, answered = 0;
};

// One phone's first attempt at pairing with a fresh offer of `world`:
// milliseconds from its connection to its credential, or nullopt when
// refused.
std::optional<double> pair_once(dz::test::ApiWorld& world) {
  auto reply = world.client()->request("POST", "/v1/e2ee/pairing-offer");
  if (reply.status != 200) return std::nullopt;
  const std::string route = dz::test::json_path_text(reply.body, {"offer", "routeId"});
  const std::string ticket = dz::test::json_path_text(reply.body, {"offer", "oneTimeTicket"});
  auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(reply.body, {"offer", "desktopStaticKey"}));
  if (!key) return std::nullopt;
  const std::string url = "ws://127.0.0.1:" + std::to_string(world.port()) + "/v1/e2ee/session";
  const dz::StaticKeypair phone_key = *dz::generate_static_keypair();
  asio::io_context ioc;
  const auto start = Clock::now();
  const bool paired = dz::test::run_task(
      ioc,
      [&]() -> Task<bool> {
        const dz::PairingClientHello hello = dz::probe::client_hello_with_ticket("Order phone", ticket);
        auto session = co_await dz::probe::connect_probe_session(url, route, *key, hello, phone_key);
        if (!session) co_return false;
        auto grant = co_await dz::probe::receive_probe_message(*session);
        co_return grant && std::holds_alternative<dz::control::ResumeCredentialGranted>(grant->body);
      }(),
      30s);
  if (!paired) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One round: a world whose budget serves in the given order, the flood of
// `in_flight` senders, and phones pairing one after another from 1 s in.
void run_round(bool newest_first, int in_flight, Attempts& out) {
  const std::vector<int>& cpus = dz::bench::own_processors();
  dz::test::ApiWorldOptions options;
  options.peer_limits.handshakes.newest_first = newest_first;
  dz::test::ApiWorld world(options);
  auto offer = world.client()->request("POST", "/v1/e2ee/pairing-offer");
  auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(offer.body, {"offer", "desktopStaticKey"}));
  if (!key) return;
  const std::string target = "/v1/e2ee/session?routeId=" + world.state.e2ee->local_route_id();
  auto sender_key = dz::generate_static_keypair();
  auto initiator = dz::new_pairing_initiator(*sender_key, *key);
  const std::vector<std::uint8_t> message_1 = *dz::write_phone_prologue(*initiator);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0}, answered{0};
  dz::bench::Flooder flooder({cpus[2]}, [&](asio::io_context& ioc) {
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(ioc, dz::bench::message_1_sender(world.port(), target, message_1, true, stop, sent, answered),
                     asio::detached);
    }
  });
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  while (Clock::now() - start < kFloodTime) {
    if (auto ms = pair_once(world)) {
      out.paired_ms.push_back(*ms);
    } else {
      ++out.refused;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  flooder.end();
  out.message_1s += sent;
  out.answered += answered;
}

struct Comparison {
  std::string error;
  Attempts newest, arrival;
};

const Comparison& compare(int in_flight) {
  static std::map<int, Comparison> runs;
  auto it = runs.find(in_flight);
  if (it != runs.end()) return it->second;
  Comparison c;
  const std::vector<int>& cpus = dz::bench::own_processors();
  if (cpus.size() < 3) {
    c.error = "needs three processors: two for the server, one for the flood";
    return runs.emplace(in_flight, c).first->second;
  }
  (void)dz::raise_open_file_limit(16'384);
  // The server's threads start with the first world and inherit this.
  dz::bench::pin_this_thread({cpus[0], cpus[1]});
  (void)dz::test::api_runtime();
  const std::vector<int> phones(cpus.size() > 3 ? cpus.begin() + 3 : cpus.begin() + 2, cpus.end());
  dz::bench::pin_this_thread(phones);
  for (int r = 0; r < kRounds; ++r) {
    run_round(true, in_flight, c.newest);
    run_round(false, in_flight, c.arrival);
  }
  return runs.emplace(in_flight, c).first->second;
}

double slowest(const Attempts& a) {
  return a.paired_ms.empty() ? 1e9 : *std::max_element(a.paired_ms.begin(), a.paired_ms.end());
}
double refused_share(const Attempts& a) {
  const double all = static_cast<double>(a.paired_ms.size()) + a.refused;
  return all == 0 ? 1 : a.refused / all;
}

void counters(benchmark::State& state, const Comparison& c) {
  state.counters["newest_first_paired"] = static_cast<double>(c.newest.paired_ms.size());
  state.counters["newest_first_refused"] = c.newest.refused;
  state.counters["newest_first_p50_ms"] = dz::bench::percentile(c.newest.paired_ms, 0.5);
  state.counters["newest_first_max_ms"] = slowest(c.newest);
  state.counters["arrival_paired"] = static_cast<double>(c.arrival.paired_ms.size());
  state.counters["arrival_refused"] = c.arrival.refused;
  state.counters["arrival_p50_ms"] = dz::bench::percentile(c.arrival.paired_ms, 0.5);
  state.counters["arrival_max_ms"] = slowest(c.arrival);
  state.counters["newest_first_message_1s"] = static_cast<double>(c.newest.message_1s);
  state.counters["newest_first_answered"] = static_cast<double>(c.newest.answered);
  state.counters["arrival_message_1s"] = static_cast<double>(c.arrival.message_1s);
  state.counters["arrival_answered"] = static_cast<double>(c.arrival.answered);
}

enum class Figure { NewestSlowest, ArrivalSlowest, NewestRefused, ArrivalRefused };

void report(benchmark::State& state, int in_flight, Figure figure) {
  for (auto _ : state) benchmark::DoNotOptimize(compare(in_flight));
  const Comparison& c = compare(in_flight);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  counters(state, c);
  const std::string name = "message 1s from " + std::to_string(in_flight) + " connections";
  switch (figure) {
    case Figure::NewestSlowest:
      return dz::bench::report_goal(state, name + ", newest first: slowest first attempt that paired vs 1 s",
                                    slowest(c.newest) / 1000, 1, dz::bench::Goal::at_most);
    case Figure::ArrivalSlowest:
      return dz::bench::report_figure(state, name + ", arrival order: slowest first attempt that paired vs 1 s",
                                      slowest(c.arrival) / 1000);
    case Figure::NewestRefused:
      return dz::bench::report_figure(state, name + ", newest first: share of first attempts refused",
                                      refused_share(c.newest));
    case Figure::ArrivalRefused:
      return dz::bench::report_figure(state, name + ", arrival order: share of first attempts refused",
                                      refused_share(c.arrival));
  }
}

#define ORDER_FIGURE(in_flight, figure)                                                              \
  void BM_##figure##_##in_flight(benchmark::State& state) { report(state, in_flight, Figure::figure); } \
  BENCHMARK(BM_##figure##_##in_flight)->Iterations(1)->Unit(benchmark::kMillisecond)

ORDER_FIGURE(64, NewestSlowest);
ORDER_FIGURE(64, ArrivalSlowest);
ORDER_FIGURE(64, NewestRefused);
ORDER_FIGURE(64, ArrivalRefused);
ORDER_FIGURE(512, NewestSlowest);
ORDER_FIGURE(512, ArrivalSlowest);
ORDER_FIGURE(512, NewestRefused);
ORDER_FIGURE(512, ArrivalRefused);
ORDER_FIGURE(2048, NewestSlowest);
ORDER_FIGURE(2048, ArrivalSlowest);
ORDER_FIGURE(2048, NewestRefused);
ORDER_FIGURE(2048, ArrivalRefused);

}  // namespace

BENCHMARK_MAIN();
