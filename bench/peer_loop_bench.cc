// Heartbeat -> acknowledgement round trips through one admitted peer
// session's loop (an in-memory transport, the real SQLite device store and
// event bus), beside the work no loop can avoid: sealing and opening the two
// messages plus the authorisation's read of the device store.
//
// Goal: the loop's median round trip at most 1.5x the baseline's, the two
// timed alternately in one run; the table's ratio is loop_p50_us over
// base_p50_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "control/control_envelope.h"
#include "control/reply.h"
#include "devices/device_registry.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_loop.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/peer_wakeup.h"
#include "e2ee_sessions.h"
#include "peer_bench_transport.h"
#include "events/event_bus.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/pairing.h"
#include "storage/device_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using dz::bench::BenchTransport;

using Pair = dz::bench::ConnectedSessions;

Pair connect() { return dz::bench::connect_sessions(); }

struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "peer-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto store = dz::SqliteDeviceStore::open(dir / "tavrin.db");
    if (!store) std::abort();
    state.events = std::make_shared<dz::EventBus>(512);
    state.peer_limits = std::make_shared<dz::PeerSessionLimits>(ioc.get_executor());
    state.devices = std::make_shared<dz::DeviceRegistry>(std::make_shared<dz::SqliteDeviceStore>(std::move(*store)),
                                                         *state.events);
  }
  ~World() { std::filesystem::remove_all(dir); }

  template <class T>
  T run(dz::Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    while (!out) ioc.run_one();
    return std::move(*out);
  }

  dz::DeviceRecord allow(const dz::PairedPeer& peer) { return run(dz::bench::allow_device(*state.devices, peer)); }

  std::filesystem::path dir;
  boost::asio::io_context ioc;
  // Store work completes on the blocking pool; the context must not stop
  // while it waits for it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  dz::AppState state;
};

double percentile(std::vector<double>& us, std::size_t pct) {
  std::sort(us.begin(), us.end());
  return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * pct / 100)];
}

// Each iteration times one round trip through the loop and one through
// the baseline, alternately, so both see the same machine load.
void BM_HeartbeatRoundTrip(benchmark::State& state) {
  World world;
  Pair looped = connect();
  Pair direct = connect();
  dz::DeviceRecord record = world.allow(looped.phone_peer);
  world.allow(direct.phone_peer);
  const dz::ControlPlane plane = dz::control_plane_of(world.state);

  BenchTransport transport;
  dz::AdmittedPeer admitted{&world.state, std::move(looped.desktop), looped.phone_peer, record, "-",
                            world.state.events->subscribe_events()};
  bool ended = false;
  boost::asio::co_spawn(world.ioc, dz::run_peer_loop(transport, std::move(admitted)),
                        [&](std::exception_ptr, dz::Result<void, dz::PeerSessionError>) { ended = true; });

  std::vector<double> loop_us, base_us;
  for (auto _ : state) {
    // The loop: the phone seals a heartbeat; the session opens it,
    // authorises, seals the acknowledgement; the phone opens it.
    auto t0 = Clock::now();
    dz::control::ControlEnvelope hb = dz::control::new_control_envelope(dz::control::Heartbeat{});
    transport.push(*dz::seal_control_envelope(looped.phone, hb));
    while (transport.sent.empty()) world.ioc.run_one();
    auto ack = dz::open_control_envelope(looped.phone, transport.sent.front());
    transport.sent.pop_front();
    if (!ack || !std::holds_alternative<dz::control::Acknowledge>(ack->body)) state.SkipWithError("no ack");
    loop_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    // The baseline: the same sealing, opening and store read, in line.
    t0 = Clock::now();
    dz::control::ControlEnvelope hb2 = dz::control::new_control_envelope(dz::control::Heartbeat{});
    auto frame = dz::seal_control_envelope(direct.phone, hb2);
    auto opened = dz::open_control_envelope(direct.desktop, *frame);
    auto allowed = world.run(dz::authorize_peer_device(plane, direct.phone_peer));
    if (!allowed) state.SkipWithError("refused");
    dz::control::ControlEnvelope reply = dz::control::acknowledge_message(opened->message_id);
    auto sealed = dz::seal_control_envelope(direct.desktop, reply);
    auto back = dz::open_control_envelope(direct.phone, *sealed);
    benchmark::DoNotOptimize(back);
    base_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double loop_p50 = percentile(loop_us, 50);
  const double base_p50 = percentile(base_us, 50);
  state.counters["loop_p50_us"] = loop_p50;
  state.counters["loop_p99_us"] = percentile(loop_us, 99);
  state.counters["base_p50_us"] = base_p50;
  state.counters["base_p99_us"] = percentile(base_us, 99);
  if (base_p50 > 0) {
    dz::bench::report_goal(state, "heartbeat round trip through the peer loop vs seal+open+authorise alone",
                           loop_p50 / base_p50, 1.5, dz::bench::Goal::at_most);
  }
  transport.push(std::nullopt);
  while (!ended) world.ioc.run_one();
}
BENCHMARK(BM_HeartbeatRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
