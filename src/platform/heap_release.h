// Giving a flood's memory back to the kernel without stalling the loops.
//
// The daemon's allocator is jemalloc (linked into `diverez`; sanitizer
// builds keep the sanitizer's own). Freed pages are returned by jemalloc's
// background threads, a little at a time as they age past a decay time, so
// no loop thread ever does the returning and none waits for it. glibc's
// malloc_trim, which the daemon called once a flood had settled, walks each
// arena's free chunks under that arena's lock: after a flood it took up to
// 340 ms, on a loop (heartbeats and health probes waited as long) or, run
// elsewhere, still holding every loop that allocated in the arena being
// walked (bench/heap_return_bench.cc: the loops' longest stall 180-300 ms
// off the loops, 310-380 ms on one; with jemalloc at the machine's own
// noise, and 3 MiB more left after 3 s).
//
// Decay returns only pages no object uses. Each thread also keeps a cache
// of blocks it freed, for its next allocations of those sizes, and jemalloc
// trims a thread's cache only as that thread allocates. A thread that
// falls idle at a flood's end keeps the last blocks it freed, a few to
// each of the flood's slabs, and with them the slabs: after a flood of
// 2,048 message 1 senders 0.87 MB of cached blocks kept 6.4 MiB of slabs
// resident. So every loop and every idle pool thread hands its cache back
// (release_thread_cache), and the slabs emptied then decay as any others.
//
// Callers: the executable defines jemalloc's `malloc_conf` as
// kJemallocConf (it must be a symbol of the program itself, read before
// main); serve reports what the allocator does with heap_release(); the
// loops of a per-worker runtime and the blocking pool's threads call
// release_thread_cache().
#pragma once

#include <cstdint>
#include <optional>

namespace dz {

/// jemalloc's settings for the daemon:
///  - background_thread: purging runs on jemalloc's own threads, never on
///    a thread that frees (a loop);
///  - dirty_decay_ms 1000: freed pages are returned within about a second
///    of the flood's end, spread over that second (jemalloc's default, 10 s,
///    left a flood's memory resident for as long);
///  - muzzy_decay_ms 0: returned pages are dropped at once (MADV_DONTNEED)
///    rather than marked lazily free, which would leave them resident until
///    the kernel runs short of memory.
inline constexpr char kJemallocConf[] = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

/// How the process's allocator returns freed memory.
struct HeapRelease {
  bool background_threads = false;
  std::int64_t dirty_decay_ms = -1;
  std::int64_t muzzy_decay_ms = -1;
};

/// jemalloc's settings as it runs them (looked up at run time, so callers
/// need not link it); none when jemalloc is not in the process.
std::optional<HeapRelease> heap_release();

/// Hands the blocks the calling thread keeps for its next allocations back
/// to jemalloc, so that the slabs they were in can empty and be returned.
/// It costs the thread its next allocations' fast path, once. False when
/// jemalloc is not in the process.
bool release_thread_cache();

}  // namespace dz
