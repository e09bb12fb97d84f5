#include "platform/heap_release.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.h"
#include "platform/runtime.h"
#include "test_support/run_task.h"

// The daemon's own settings, given to jemalloc as main.cc gives them.
extern "C" {
const char* malloc_conf = dz::kJemallocConf;
}

// jemalloc's own entry points: in a sanitizer build malloc is the
// sanitizer's, so the test hands jemalloc its memory directly.
extern "C" void* mallocx(std::size_t size, int flags);
extern "C" void dallocx(void* ptr, int flags);
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);

namespace dz {
namespace {

// One of jemalloc's statistics summed over every arena (`stat` under
// "stats.arenas.4096."), read afresh; SIZE_MAX when it cannot be read.
std::size_t all_arenas(const std::string& stat) {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  if (mallctl("epoch", &epoch, &size, &epoch, size) != 0) return SIZE_MAX;
  std::size_t value = 0;
  size = sizeof(value);
  if (mallctl(("stats.arenas.4096." + stat).c_str(), &value, &size, nullptr, 0) != 0) return SIZE_MAX;
  return value;
}

// Pages freed and not yet returned.
std::size_t dirty_pages() { return all_arenas("pdirty"); }

// Bytes of freed blocks the threads keep for their next allocations.
std::size_t cached_bytes() { return all_arenas("tcache_bytes"); }

// What the threads kept before a thread allocated and freed blocks of
// several sizes, and after: read on that thread, so nothing it runs later
// (a loop's or a pool thread's release) comes between.
struct Kept {
  std::size_t before = 0;
  std::size_t after_freeing = 0;
};

Kept allocate_and_free() {
  Kept kept;
  kept.before = cached_bytes();
  std::vector<void*> blocks;
  for (std::size_t size : {64, 256, 1024, 4096, 16384}) {
    for (int i = 0; i < 200; ++i) blocks.push_back(mallocx(size, 0));
  }
  for (void* p : blocks) dallocx(p, 0);
  kept.after_freeing = cached_bytes();
  return kept;
}

// Long enough for a busy machine, and well before a pool thread ends after
// 10 s without work, which hands its cache back as well.
constexpr std::chrono::milliseconds kHandedBack = std::chrono::seconds(5);

TEST(HeapRelease, JemallocRunsTheDaemonsSettings) {
  const std::optional<HeapRelease> heap = heap_release();
  ASSERT_TRUE(heap.has_value());
  EXPECT_TRUE(heap->background_threads);
  EXPECT_EQ(heap->dirty_decay_ms, 1000);
  EXPECT_EQ(heap->muzzy_decay_ms, 0);
}

// A flood's memory freed by one thread is returned by jemalloc's own
// threads while that thread does nothing more with the allocator: no loop
// ever does the returning, nor waits for it.
TEST(HeapRelease, FreedPagesAreReturnedWithoutTheFreeingThread) {
  constexpr std::size_t kBlocks = 1024;
  constexpr std::size_t kBlock = 32 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    auto* p = static_cast<unsigned char*>(mallocx(kBlock, 0));
    ASSERT_NE(p, nullptr);
    for (std::size_t at = 0; at < kBlock; at += 4096) p[at] = 1;
    blocks.push_back(p);
  }
  for (void* p : blocks) dallocx(p, 0);
  // 32 MiB freed: thousands of pages dirty, then none, with this thread
  // only reading the statistics.
  EXPECT_GT(dirty_pages(), kBlocks * kBlock / 4096 / 2);
  EXPECT_TRUE(test::eventually_blocking([] { return dirty_pages() == 0; }));
}

// A thread keeps blocks it freed, and with them the slabs they are in,
// until it allocates more or hands them back.
TEST(HeapRelease, AThreadsKeptBlocksGoBackWhenItReleasesThem) {
  Kept kept;
  std::size_t released = SIZE_MAX;
  bool handed_back = false;
  std::thread([&] {
    kept = allocate_and_free();
    handed_back = release_thread_cache();
    released = cached_bytes();
  }).join();
  EXPECT_GT(kept.after_freeing, kept.before);
  EXPECT_TRUE(handed_back);
  EXPECT_LE(released, kept.before);
}

// The threads that run a flood hand back what they keep once it is over,
// without allocating again: a loop of a per-worker runtime, and a pool
// thread left without work.
TEST(HeapRelease, LoopsAndIdlePoolThreadsHandBackTheirKeptBlocks) {
  struct Case {
    const char* where;
    std::function<void(std::function<void()>)> run;
  };
  Runtime runtime(2, Runtime::Loops::per_worker);
  const Case cases[] = {
      {"a loop", [&](std::function<void()> job) { boost::asio::post(runtime.loop_executor(1), std::move(job)); }},
      {"a pool thread", [](std::function<void()> job) { BlockingPool::instance().post(std::move(job)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Shared: the job may still be inside set_value when get() returns.
    auto done = std::make_shared<std::promise<Kept>>();
    std::future<Kept> kept_future = done->get_future();
    c.run([done] { done->set_value(allocate_and_free()); });
    const Kept kept = kept_future.get();
    EXPECT_GT(kept.after_freeing, kept.before);
    EXPECT_TRUE(test::eventually_blocking([&] { return cached_bytes() <= kept.before; }, kHandedBack));
  }
}

}  // namespace
}  // namespace dz
