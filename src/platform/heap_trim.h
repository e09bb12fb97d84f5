// Giving back to the kernel the heap that a burst of work left free.
//
// glibc keeps freed memory in its arenas (the workers allocate in arenas of
// their own), and the daemon raises the trim threshold to 4 MiB so that the
// buffers of sealed messages do not go back and forth to the kernel (see
// main.cc). A flood of connections (thousands of short sessions of a few
// KiB each, spread over every worker's arena) leaves that memory free but
// resident once it ends: fragmented between blocks that live on, and under
// each arena's threshold, so glibc's own trimming of an arena's top never
// returns it (a relay flood of 20,000 peers left some 16 MiB so, all of
// it returned by one malloc_trim). The bytes in use at any moment of such
// a flood stay modest; what grows is the memory resident beside them. So
// the daemon watches both and, once the resident memory beyond the bytes
// in use has grown by a few MiB since the last trim while the bytes in use
// hold still (the burst is over, or paused), asks glibc to return every
// free page. Trimming while the bytes in use still move would only hand
// back pages about to be taken again.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/task.h"

namespace dz {

/// Decides, from successive looks at the resident memory and the bytes in
/// use, when freed memory is worth giving back.
class HeapBurstWatch {
 public:
  /// Trim when the resident memory beyond the bytes in use grew at least
  /// `drop` since the last trim (or the first look) and the bytes in use
  /// moved less than `settle` since the previous look.
  HeapBurstWatch(std::size_t drop, std::size_t settle) : drop_(drop), settle_(settle) {}

  /// One look; true when the heap should be trimmed now.
  bool look(std::size_t resident, std::size_t in_use);
  /// What a trim left, measured right after it: the base of the next. Taken
  /// later, it would hold what a flood that goes on took back meanwhile, and
  /// the flood's end would no longer show as growth.
  void trimmed(std::size_t resident, std::size_t in_use);

 private:
  std::size_t drop_;
  std::size_t settle_;
  std::size_t retained_base_ = 0;  // resident beyond in use after the last trim
  std::size_t last_in_use_ = 0;
  bool based_ = false;
};

/// Freed memory worth giving back: the daemon is meant to come back within
/// a few MiB of its size before a flood. A flood whose bytes in use hold
/// still is trimmed while it goes on, and what it adds after that trim must
/// stay below this, so it is half of those few MiB.
inline constexpr std::size_t kHeapTrimDrop = 2 * 1024 * 1024;
/// ... and the bytes in use moved less than this between two looks.
inline constexpr std::size_t kHeapTrimSettle = 1024 * 1024;
/// How often both are read (the bytes in use are a walk over the arenas'
/// free lists under each arena's lock: far below a millisecond at the
/// daemon's sizes).
inline constexpr std::chrono::milliseconds kHeapTrimInterval{500};

/// Bytes the allocator has handed out and not had back; 0 where it cannot
/// tell (another allocator, such as a sanitizer's).
std::size_t heap_in_use();
/// The process's resident memory in bytes; 0 when it cannot be read.
std::size_t resident_bytes();
/// Returns the allocator's free pages to the kernel.
void trim_heap();

/// Looks at the heap every kHeapTrimInterval, for as long as the daemon
/// runs, and trims it after each burst.
Task<void> trim_heap_after_bursts();

}  // namespace dz
