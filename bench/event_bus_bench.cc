// Event-bus publish rate with 0, 1 and 8 subscribers: first with subscribers
// that never read (the publisher's own cost; they simply lag), then with
// subscribers draining concurrently on a four-thread runtime.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <vector>

#include "events/event_bus.h"
#include "platform/runtime.h"

namespace {

dz::ManagedTask sample_task() {
  dz::ManagedTask t;
  t.id = "0b7c6a2e-5d0e-4f43-9a57-6c1c3e0f7b21";
  t.spec.session = "codex-project";
  t.spec.project_name = "project";
  t.spec.working_directory = "/home/user/src/project";
  t.status = dz::TaskStatus::Running;
  t.created_at_ms = 1700000000000;
  t.updated_at_ms = 1700000000000;
  return t;
}

void BM_PublishIdleSubscribers(benchmark::State& state) {
  dz::EventBus bus(512);
  std::vector<dz::EventReceiver> subscribers;
  for (int i = 0; i < state.range(0); ++i) subscribers.push_back(bus.subscribe_events());
  const dz::ManagedTask task = sample_task();
  for (auto _ : state) bus.publish_event(dz::EventKind::TaskChanged{task});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishIdleSubscribers)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

dz::Task<std::uint64_t> drain(dz::EventReceiver& rx) {
  std::uint64_t received = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      ++received;
    } else if (r.error().kind == dz::RecvError::Kind::Closed) {
      co_return received;
    }
  }
}

void BM_PublishActiveSubscribers(benchmark::State& state) {
  dz::Runtime rt(4);
  std::vector<dz::EventReceiver> subscribers;
  std::vector<std::future<std::uint64_t>> counts;
  std::uint64_t received = 0;
  {
    std::optional<dz::EventBus> bus;
    bus.emplace(512);
    for (int i = 0; i < state.range(0); ++i) subscribers.push_back(bus->subscribe_events());
    for (auto& rx : subscribers) {
      counts.push_back(boost::asio::co_spawn(rt.executor(), drain(rx), boost::asio::use_future));
    }
    const dz::ManagedTask task = sample_task();
    for (auto _ : state) bus->publish_event(dz::EventKind::TaskChanged{task});
    bus.reset();  // the last sender: subscribers finish with Closed
    for (auto& c : counts) received += c.get();
  }
  subscribers.clear();
  state.SetItemsProcessed(state.iterations());
  if (state.range(0) > 0) {
    // What share of the events the subscribers kept up with (the rest they
    // skipped as lag).
    state.counters["received_share"] =
        static_cast<double>(received) / static_cast<double>(state.iterations() * state.range(0));
  }
}
BENCHMARK(BM_PublishActiveSubscribers)->Arg(1)->Arg(8)->UseRealTime();

// The channel alone with word-sized values and 8 active receivers.
void BM_ChannelSendActiveReceivers(benchmark::State& state) {
  dz::Runtime rt(4);
  std::vector<dz::BroadcastReceiver<std::uint64_t>> receivers;
  std::vector<std::future<void>> done;
  {
    std::optional<dz::BroadcastSender<std::uint64_t>> tx;
    tx.emplace(512, 512);
    for (int i = 0; i < 8; ++i) receivers.push_back(tx->subscribe());
    auto drain_words = [](dz::BroadcastReceiver<std::uint64_t>& rx) -> dz::Task<void> {
      for (;;) {
        auto r = co_await rx.recv();
        if (!r && r.error().kind == dz::RecvError::Kind::Closed) co_return;
      }
    };
    for (auto& rx : receivers)
      done.push_back(boost::asio::co_spawn(rt.executor(), drain_words(rx), boost::asio::use_future));
    std::uint64_t v = 0;
    for (auto _ : state) tx->send(++v);
    tx.reset();
    for (auto& d : done) d.get();
  }
  receivers.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendActiveReceivers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
