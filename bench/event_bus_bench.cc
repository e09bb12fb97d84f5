// The desktop event bus.
//
// BM_PublishIdleSubscribers: the publisher's own cost with 0, 1 and 8
// subscribers that never read (they simply lag).
//
// BM_BusEightReceivers: the goal. Events/s delivered to 8 subscribers that
// each receive every event, in order, on a runtime shaped as the daemon's
// (one worker per logical processor): a desktop with a few phones and the
// desktop's event stream open, when a burst of task changes goes out. The publisher keeps at most half the
// ring ahead of the slowest subscriber, so nothing is lost to lag and the
// figure is the rate at which the subscribers really receive. Beside it, in
// the same process and alternating batch by batch, the same events (built
// the same way) go through a plain fan-out: one mutex + condition variable
// queue per receiver, each drained by a thread of its own. Reported: the
// bus's rate over the plain fan-out's, median of the batches (the goal,
// vs_plain_fanout), and beside it its rate against the former absolute
// 1M events/s (vs_1M_per_s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "paired_run.h"
#include "events/event_bus.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReceivers = 8;
// The bus's ring at start-up (serve asks for 512); the publisher keeps at
// most half of it ahead of the slowest receiver.
constexpr std::size_t kBusCapacity = 512;
constexpr std::uint64_t kWindow = kBusCapacity / 2;
constexpr std::uint64_t kBatch = 20000;
// The goal: the bus delivers at least 5 times the plain fan-out's rate.
// Measured at 13.6 (2 cores) to 26.5-34.8 (4 and 6 cores): the plain
// fan-out wakes every receiver's thread for nearly every event, which the
// bus's ring and coroutine receivers avoid. 5 leaves a margin of 2.7 below
// the 2-core figure and fails when the bus loses most of that advantage.
constexpr double kGoalVsPlain = 5.0;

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
  dz::EventBus bus(kBusCapacity);
  std::vector<dz::EventReceiver> subscribers;
  for (int i = 0; i < state.range(0); ++i) subscribers.push_back(bus.subscribe_events());
  const dz::ManagedTask task = sample_task();
  for (auto _ : state) bus.publish_event(dz::EventKind::TaskChanged{task});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishIdleSubscribers)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

// One receiver's progress, on a cache line of its own so that receivers do
// not slow each other down through the counters.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> faults{0};  // out of order, or lost to lag
};

// Waits until the slowest receiver is within `window` of `sent`. Scans the
// counters with pauses in between, so that the waiting publisher does not
// keep pulling the receivers' counters away from them.
void hold_back(std::vector<Progress>& progress, std::uint64_t sent, std::uint64_t window, std::uint64_t& slowest) {
  for (int round = 0; sent - slowest > window; ++round) {
    std::uint64_t low = ~std::uint64_t{0};
    for (Progress& p : progress) low = std::min(low, p.received.load(std::memory_order_acquire));
    slowest = low;
    if (sent - slowest <= window) return;
    if (round < 64) {
      for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

dz::Task<void> bus_receiver(dz::EventReceiver& rx, Progress& progress, std::uint64_t first_sequence) {
  std::uint64_t expected = first_sequence;
  std::uint64_t received = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (r.error().kind == dz::RecvError::Kind::Closed) co_return;
      progress.faults.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if ((*r)->sequence != expected) progress.faults.fetch_add(1, std::memory_order_relaxed);
    expected = (*r)->sequence + 1;
    progress.received.store(++received, std::memory_order_release);
  }
}

// The plain fan-out the bus is compared with.
class PlainFanout {
 public:
  PlainFanout() : queues_(kReceivers), progress_(kReceivers) {
    for (int i = 0; i < kReceivers; ++i) threads_.emplace_back([this, i] { drain(queues_[i], progress_[i]); });
  }
  ~PlainFanout() {
    for (Queue& q : queues_) {
      std::lock_guard lock(q.mu);
      q.closed = true;
      q.cv.notify_one();
    }
    for (std::thread& t : threads_) t.join();
  }

  // Sends `count` events; returns once every receiver has taken them all.
  Clock::duration run(const dz::ManagedTask& task, std::uint64_t count) {
    const auto start = Clock::now();
    const std::uint64_t end = sent_ + count;
    while (sent_ < end) {
      hold_back(progress_, sent_, kWindow, slowest_);
      auto event = std::make_shared<dz::DesktopEvent>(
          dz::DesktopEvent{++sent_, dz::now_unix_ms(), dz::EventKind(dz::EventKind::TaskChanged{task})});
      dz::EventPtr shared(std::move(event));
      for (Queue& q : queues_) {
        {
          std::lock_guard lock(q.mu);
          q.items.push_back(shared);
        }
        q.cv.notify_one();
      }
    }
    hold_back(progress_, sent_, 0, slowest_);
    return Clock::now() - start;
  }

  std::uint64_t faults() const {
    std::uint64_t n = 0;
    for (const Progress& p : progress_) n += p.faults.load();
    return n;
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<dz::EventPtr> items;
    bool closed = false;
  };

  static void drain(Queue& q, Progress& progress) {
    std::deque<dz::EventPtr> taken;
    std::uint64_t expected = 1;
    std::uint64_t received = 0;
    for (;;) {
      {
        std::unique_lock lock(q.mu);
        q.cv.wait(lock, [&q] { return !q.items.empty() || q.closed; });
        if (q.items.empty()) return;
        taken.swap(q.items);
      }
      for (const dz::EventPtr& e : taken) {
        if (e->sequence != expected) progress.faults.fetch_add(1, std::memory_order_relaxed);
        expected = e->sequence + 1;
        progress.received.store(++received, std::memory_order_release);
      }
      taken.clear();
    }
  }

  std::vector<Queue> queues_;
  std::vector<Progress> progress_;
  std::vector<std::thread> threads_;
  std::uint64_t sent_ = 0;
  std::uint64_t slowest_ = 0;
};

void BM_BusEightReceivers(benchmark::State& state) {
  const dz::ManagedTask task = sample_task();
  dz::Runtime rt(static_cast<std::size_t>(state.range(0)));
  std::vector<Progress> progress(kReceivers);
  std::vector<dz::EventReceiver> receivers;
  std::vector<std::future<void>> done;
  PlainFanout plain;
  double bus_seconds = 0;
  double plain_seconds = 0;
  std::vector<double> ratios;  // per batch: the bus's rate over the plain fan-out's
  std::uint64_t events = 0;
  {
    std::optional<dz::EventBus> bus;
    bus.emplace(kBusCapacity);
    for (int i = 0; i < kReceivers; ++i) receivers.push_back(bus->subscribe_events());
    for (int i = 0; i < kReceivers; ++i) {
      done.push_back(boost::asio::co_spawn(rt.executor(), bus_receiver(receivers[i], progress[i], 1),
                                           boost::asio::use_future));
    }
    std::uint64_t sent = 0;
    std::uint64_t slowest = 0;
    auto bus_run = [&] {
      const auto start = Clock::now();
      for (const std::uint64_t end = sent + kBatch; sent < end; ++sent) {
        hold_back(progress, sent, kWindow, slowest);
        bus->publish_event(dz::EventKind::TaskChanged{task});
      }
      hold_back(progress, sent, 0, slowest);
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The order swaps batch by batch, so a burst of another process's work
    // or a frequency change falls on both halves alike.
    bool bus_first = true;
    for (auto _ : state) {
      double bus_batch = 0, plain_batch = 0;
      if (bus_first) bus_batch = bus_run();
      plain_batch = std::chrono::duration<double>(plain.run(task, kBatch)).count();
      if (!bus_first) bus_batch = bus_run();
      bus_first = !bus_first;
      state.SetIterationTime(bus_batch);
      bus_seconds += bus_batch;
      plain_seconds += plain_batch;
      ratios.push_back(plain_batch / bus_batch);
      events += kBatch;
    }
    bus.reset();  // the last sender: the receivers end with Closed
    for (auto& d : done) d.get();
  }
  receivers.clear();
  std::uint64_t faults = plain.faults();
  for (const Progress& p : progress) faults += p.faults.load();
  if (faults != 0) return state.SkipWithError("an event was lost or out of order");

  const double bus_rate = static_cast<double>(events) / bus_seconds;
  const double plain_rate = static_cast<double>(events) / plain_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["bus_events_per_s"] = bus_rate;
  state.counters["plain_events_per_s"] = plain_rate;
  state.counters["vs_1M_per_s"] = bus_rate / 1e6;
  const double vs_plain = dz::bench::detail::median(ratios);
  state.counters["vs_plain_fanout"] = vs_plain;
  if (state.range(0) == 0) {
    dz::bench::report_goal(state, "event bus, 8 receiving subscribers, events/s vs a plain mutex+cv fan-out",
                           vs_plain, kGoalVsPlain, dz::bench::Goal::at_least);
  } else {
    dz::bench::report_figure(state, "event bus, 8 subscribers on one worker, events/s vs a plain mutex+cv fan-out",
                             vs_plain);
  }
}
// The argument is the runtime's workers: 0 is the daemon's own shape (one
// per logical processor), the goal; 1 puts every subscriber on one thread,
// which shows the bus's own cost without the thread wake-ups between them.
BENCHMARK(BM_BusEightReceivers)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
