// A phone's authorisation as the paired devices grow: every request a phone
// sends (heartbeats included) is authorised against its device record, so
// its cost is paid per message by every phone.
//
// BM_AuthorisePhone/N: authorize_peer_device for an allowed phone among N
// device records (10, 100, 1,000) in the real SQLite device store.
// BM_HeartbeatReply/N: a heartbeat through the control plane (authorise,
// then the acknowledgement), as a phone session answers it.
//
// Each iteration runs a batch of messages on a one-worker runtime; the time
// reported is per message (us_per_message). The table across N is the growth
// curve: it should stay flat (a lookup), not grow with the list.
// BM_AuthorisationGrowth reports it as one figure: authorisation among 1,000
// devices against among 10, batches of the two alternating in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "control/control_envelope.h"
#include "control/messages.h"
#include "devices/device_registry.h"
#include "e2ee_peer/control_plane.h"
#include "events/event_bus.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "secure_channel/pairing.h"
#include "storage/device_store.h"
#include "storage/store_job.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 200;

dz::PairedPeer phone(std::int64_t n) {
  dz::PairedPeer p;
  p.name = "phone " + std::to_string(n);
  p.public_key_base64 = "key-" + std::to_string(n) + "-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  p.fingerprint = "FP-" + std::to_string(n);
  return p;
}

// N device records, all allowed; the measured phone is one of them, in the
// middle of the list.
struct World {
  explicit World(std::int64_t devices) : rt(1) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "device-auth-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = dz::SqliteDeviceStore::open(dir / "tavrin.db");
    if (!opened) std::abort();
    auto store = std::make_shared<dz::SqliteDeviceStore>(std::move(*opened));
    events = std::make_shared<dz::EventBus>(512);
    plane.devices = std::make_shared<dz::DeviceRegistry>(store, *events);
    measured = phone(devices / 2);
    rt.block_on(fill(store, devices));
    // One command through the registry, as a desktop approval would be.
    rt.block_on(approve_measured());
  }
  ~World() { std::filesystem::remove_all(dir); }

  // The records written in one transaction: the store's own commands would
  // take a commit each.
  static dz::Task<void> fill(std::shared_ptr<dz::SqliteDeviceStore> store, std::int64_t devices) {
    auto body = [devices](dz::sql::Connection& db) -> dz::Result<void, dz::DeviceRegistryError> {
      return dz::in_write_transaction(db, [&]() -> dz::Result<void, dz::DeviceRegistryError> {
        for (std::int64_t i = 0; i < devices; ++i) {
          auto stmt = db.prepare(
              "INSERT INTO devices (id, name, fingerprint, public_key_base64, status, created_at_ms, updated_at_ms)"
              " VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)");
          if (!stmt) return std::move(stmt).failure();
          const dz::PairedPeer p = phone(i);
          auto bound = stmt->bind({dz::new_uuid_v4_string(), p.name, p.fingerprint, p.public_key_base64,
                                   std::int64_t{1700000000000} + i});
          if (!bound) return std::move(bound).failure();
          if (auto r = stmt->run(); !r) return std::move(r).failure();
        }
        if (auto r = db.execute_batch("UPDATE devices SET status = 'allowed'"); !r) return std::move(r).failure();
        return {};
      });
    };
    auto filled = co_await dz::run_store_job(store->connection(), std::move(body));
    if (!filled) std::abort();
  }

  dz::Task<void> approve_measured() {
    auto listed = co_await plane.devices->store()->list_devices();
    if (!listed) std::abort();
    for (const dz::DeviceRecord& d : *listed) {
      if (d.fingerprint != measured.fingerprint) continue;
      dz::DeviceCommand approve = dz::DeviceCommand::Approve{d.id, true};
      auto approved = co_await plane.devices->save_device_record(std::move(approve));
      if (!approved) std::abort();
    }
  }

  dz::Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<dz::EventBus> events;
  dz::ControlPlane plane;
  dz::PairedPeer measured;
};

// One message each: true when it was answered as expected.
dz::Task<bool> authorise(World& world) {
  auto allowed = co_await dz::authorize_peer_device(world.plane, world.measured);
  co_return allowed.ok();
}

dz::Task<bool> heartbeat(World& world) {
  dz::control::ControlEnvelope beat = dz::control::new_control_envelope(dz::control::Heartbeat{});
  auto reply = co_await dz::handle_control_message(world.plane, world.measured, std::move(beat));
  co_return reply && std::holds_alternative<dz::control::Acknowledge>(reply->body);
}

using Message = dz::Task<bool> (*)(World&);

// Runs kBatch messages on `world`'s runtime; false when one was refused.
bool time_batch(World& world, Message one, double& seconds) {
  bool ok = true;
  const auto start = Clock::now();
  world.rt.block_on([&]() -> dz::Task<void> {
    for (int i = 0; i < kBatch; ++i) {
      const bool answered = co_await one(world);
      ok = ok && answered;
    }
  }());
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok;
}

void time_messages(benchmark::State& state, Message one, const char* refused) {
  World world(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    double batch = 0;
    if (!time_batch(world, one, batch)) return state.SkipWithError(refused);
    state.SetIterationTime(batch);
    seconds += batch;
  }
  const std::int64_t messages = state.iterations() * kBatch;
  state.SetItemsProcessed(messages);
  state.counters["us_per_message"] = seconds * 1e6 / static_cast<double>(messages);
}

void BM_AuthorisePhone(benchmark::State& state) { time_messages(state, authorise, "the phone was not authorised"); }
BENCHMARK(BM_AuthorisePhone)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HeartbeatReply(benchmark::State& state) {
  time_messages(state, heartbeat, "the heartbeat was not acknowledged");
}
BENCHMARK(BM_HeartbeatReply)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AuthorisationGrowth(benchmark::State& state) {
  World few(10);
  World many(1000);
  std::vector<double> ratios;
  for (auto _ : state) {
    double few_s = 0;
    double many_s = 0;
    if (!time_batch(many, authorise, many_s) || !time_batch(few, authorise, few_s)) {
      return state.SkipWithError("the phone was not authorised");
    }
    state.SetIterationTime(many_s);
    ratios.push_back(many_s / few_s);
  }
  std::sort(ratios.begin(), ratios.end());
  dz::bench::report_figure(state, "phone authorisation among 1,000 devices vs among 10", ratios[ratios.size() / 2]);
}
BENCHMARK(BM_AuthorisationGrowth)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
