#include "platform/heap_release.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Pages freed and not yet returned, over every arena.
std::size_t dirty_pages() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  if (mallctl("epoch", &epoch, &size, &epoch, size) != 0) return SIZE_MAX;
  std::size_t pages = 0;
  size = sizeof(pages);
  if (mallctl("stats.arenas.4096.pdirty", &pages, &size, nullptr, 0) != 0) return SIZE_MAX;
  return pages;
}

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

}  // namespace
}  // namespace dz
