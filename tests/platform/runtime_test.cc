#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/blocking_pool.h"
#include "platform/use_tuple.h"

namespace dz {
namespace {

Task<void> set_to(int* out, int value) {
  co_await current_executor();
  *out = value;
}

Task<void> throw_now() {
  co_await current_executor();
  throw std::runtime_error("boom");
}

TEST(RuntimeTest, BlockOnRunsToCompletionAndRethrows) {
  Runtime rt(2);
  int v = 0;
  rt.block_on(set_to(&v, 7));
  EXPECT_EQ(v, 7);
  EXPECT_THROW(rt.block_on(throw_now()), std::runtime_error);
}

TEST(RuntimeTest, AThrowingHandlerDoesNotEndItsWorker) {
  // One worker: if the exception killed it, the block_on below would hang
  // (and std::terminate would have ended the process first).
  Runtime rt(1);
  boost::asio::post(rt.executor(), [] { throw std::runtime_error("handler failed"); });
  int v = 0;
  rt.block_on(set_to(&v, 1));
  EXPECT_EQ(v, 1);
}

std::thread::id this_thread_id() { return std::this_thread::get_id(); }

// The thread each loop of `rt` runs on, learnt by posting to it.
std::vector<std::thread::id> loop_threads(Runtime& rt) {
  std::vector<std::thread::id> out;
  for (std::size_t i = 0; i < rt.loop_count(); ++i) {
    out.push_back(boost::asio::post(rt.loop_executor(i), boost::asio::use_future(this_thread_id)).get());
  }
  return out;
}

// A runtime with a loop per worker runs each loop on one thread of its own
// (every look at a loop finds the same thread, no two loops share one), and
// next_loop hands the loops out in turn from any of them, every_loop lists
// them all; the link loop, on a thread apart from all of them, is never
// handed out, and is the same from every loop. A shared runtime has one
// loop, which all three keep, and so does a per-worker runtime of one
// worker.
TEST(RuntimeTest, PerWorkerLoopsRunOnAThreadEachAndAreHandedOutInTurn) {
  Runtime rt(4, Runtime::Loops::per_worker);
  ASSERT_EQ(rt.loop_count(), 4u);
  const std::vector<std::thread::id> threads = loop_threads(rt);
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 4u);
  for (int look = 0; look < 20; ++look) EXPECT_EQ(loop_threads(rt), threads);
  std::vector<std::thread::id> handed;
  for (int i = 0; i < 8; ++i) {
    const Executor placed = next_loop(rt.loop_executor(static_cast<std::size_t>(i) % 2));
    handed.push_back(boost::asio::post(placed, boost::asio::use_future(this_thread_id)).get());
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::count(handed.begin(), handed.end(), threads[i]), 2) << "loop " << i;
  }
  const std::vector<Executor> all = every_loop(rt.loop_executor(3));
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(all[i] == rt.loop_executor(i)) << "loop " << i;
  const Executor link = link_loop(rt.loop_executor(0));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(link_loop(rt.loop_executor(i)) == link) << "loop " << i;
    EXPECT_FALSE(link == rt.loop_executor(i)) << "loop " << i;
  }
  const std::thread::id link_thread = boost::asio::post(link, boost::asio::use_future(this_thread_id)).get();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), link_thread), 0);
  EXPECT_EQ(boost::asio::post(link, boost::asio::use_future(this_thread_id)).get(), link_thread);
  EXPECT_TRUE(link_loop(link) == link);

  Runtime shared(2);
  EXPECT_EQ(shared.loop_count(), 1u);
  EXPECT_TRUE(next_loop(shared.executor()) == shared.executor());
  EXPECT_TRUE(link_loop(shared.executor()) == shared.executor());
  const std::vector<Executor> one = every_loop(shared.executor());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0] == shared.executor());

  Runtime single(1, Runtime::Loops::per_worker);
  EXPECT_EQ(single.loop_count(), 1u);
  EXPECT_TRUE(link_loop(single.executor()) == single.executor());
}

// A runtime left to choose takes one worker per processor the process may
// run on, not one per processor of the machine: a daemon started on two of
// eight processors runs two loops.
TEST(RuntimeTest, ItsWorkersAreTheProcessorsTheProcessMayRunOn) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  std::size_t loops = 0;
  {
    Runtime rt(0, Runtime::Loops::per_worker);
    loops = rt.loop_count();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(loops, static_cast<std::size_t>(taken));
}

// Work placed on a loop stays there: a coroutine on a loop's strand that
// waits for a blocking job, a serial queue, a timer and a coroutine of its
// own strand resumes on the loop's thread after each, while other loops
// are busy doing the same.
Task<void> hop_and_check(std::thread::id home, int* moved) {
  auto check = [&] {
    if (std::this_thread::get_id() != home) ++*moved;
  };
  check();
  SerialQueue queue;
  boost::asio::steady_timer timer(co_await current_executor());
  for (int i = 0; i < 20; ++i) {
    auto job = [] { return std::this_thread::get_id(); };
    auto ran = co_await run_blocking(std::move(job));
    if (!ran || *ran == home) ++*moved;  // the job itself is off the loop
    check();
    auto queued = [](FollowUp&) { return 0; };
    (void)co_await run_serial(queue, std::move(queued));
    check();
    timer.expires_after(std::chrono::microseconds(100));
    co_await timer.async_wait(use_tuple);
    check();
    const Executor self = co_await current_executor();
    Task<Executor> inner = current_executor();
    (void)co_await boost::asio::co_spawn(self, std::move(inner), boost::asio::use_awaitable);
    check();
  }
}

TEST(RuntimeTest, WorkOnALoopResumesOnItsThreadAfterEveryWait) {
  Runtime rt(3, Runtime::Loops::per_worker);
  const std::vector<std::thread::id> threads = loop_threads(rt);
  int moved[3] = {0, 0, 0};
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < 3; ++i) {
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.loop_executor(i)),
                                         hop_and_check(threads[i], &moved[i]), boost::asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(moved[0], 0);
  EXPECT_EQ(moved[1], 0);
  EXPECT_EQ(moved[2], 0);
}

// What became of the frames a test strands across loops: how many were
// destroyed, and how many of those after a loop had begun to go. Written
// only while the runtime is dropped, on the dropping thread.
struct Releases {
  bool standing[2] = {true, true};
  int released = 0;
  int released_after_a_loop_went = 0;
};

// Marks its loop as gone when the loop's services are destroyed. Made after
// the strands a test uses, so it goes before their service does (an
// io_context destroys its newest services first) and before the scheduler,
// whose destruction drops the handlers still in its queue.
class Standing : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  Standing(boost::asio::execution_context& context, std::shared_ptr<Releases> releases, int loop)
      : service(context), releases_(std::move(releases)), loop_(loop) {}
  ~Standing() override { releases_->standing[loop_] = false; }

 private:
  void shutdown() override {}
  std::shared_ptr<Releases> releases_;
  int loop_;
};

boost::asio::execution_context::id Standing::id;

// Counts its frame's destruction, and whether every loop still stood then.
struct CountRelease {
  std::shared_ptr<Releases> releases;
  ~CountRelease() {
    ++releases->released;
    if (!releases->standing[0] || !releases->standing[1]) ++releases->released_after_a_loop_went;
  }
};

// Waits on a strand of another loop for ever, holding that strand.
Task<void> wait_for_ever(std::shared_ptr<boost::asio::steady_timer> timer, int* started,
                         std::shared_ptr<Releases> releases) {
  CountRelease count{std::move(releases)};
  ++*started;
  co_await timer->async_wait(use_tuple);
}

// A frame of one loop that awaits work spawned on a strand of another loop
// and keeps a copy of that strand, as the HTTP door's accept loop is run.
// Its count is its last local, so it is taken before the strand goes.
Task<void> await_on_other_loop(Executor strand, std::shared_ptr<boost::asio::steady_timer> timer, int* started,
                               std::shared_ptr<Releases> releases) {
  Executor kept = strand;
  CountRelease count{releases};
  co_await boost::asio::co_spawn(kept, wait_for_ever(std::move(timer), started, releases),
                                 boost::asio::use_awaitable);
}

// Dropping a runtime whose frames are still suspended across loops: each
// loop's dropped work hands the destruction of the frames awaiting it to
// their own loop, which may already have been shut down. Every one of them
// must go while the loops whose strands and timers they hold still stand
// (each frame counts whether every loop still stood when it went;
// AddressSanitizer also reports the use after free of the strand), in
// either direction between the loops and with work left on every loop.
TEST(RuntimeTest, FramesAwaitingAnotherLoopAreReleasedBeforeAnyLoopGoes) {
  for (std::size_t waiting : {0u, 1u}) {
    int started = 0;
    auto releases = std::make_shared<Releases>();
    auto timers = std::make_shared<std::vector<std::shared_ptr<boost::asio::steady_timer>>>();
    {
      Runtime rt(2, Runtime::Loops::per_worker);
      const std::size_t spawned = 1 - waiting;
      for (int i = 0; i < 4; ++i) {
        Executor strand = boost::asio::make_strand(rt.loop_executor(spawned));
        auto timer = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::hours(1));
        timers->push_back(timer);
        boost::asio::co_spawn(rt.loop_executor(waiting), await_on_other_loop(strand, timer, &started, releases),
                              boost::asio::detached);
      }
      // Every frame is suspended on its timer before the runtime goes.
      boost::asio::post(rt.loop_executor(waiting), boost::asio::use_future([] {})).get();
      boost::asio::post(rt.loop_executor(spawned), boost::asio::use_future([] {})).get();
      timers->clear();
      for (int loop = 0; loop < 2; ++loop) {
        boost::asio::execution_context& context =
            boost::asio::query(rt.loop_executor(static_cast<std::size_t>(loop)), boost::asio::execution::context);
        boost::asio::make_service<Standing>(context, releases, loop);
      }
    }
    EXPECT_EQ(started, 4) << "frames waiting on loop " << waiting;
    // Four frames waiting and the four they await.
    EXPECT_EQ(releases->released, 8) << "frames waiting on loop " << waiting;
    EXPECT_EQ(releases->released_after_a_loop_went, 0) << "frames waiting on loop " << waiting;
  }
}

}  // namespace
}  // namespace dz
