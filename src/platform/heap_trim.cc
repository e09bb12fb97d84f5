/*
 * Polls resident memory and allocator bytes in use on a timer, and calls malloc_trim when the
 * watch says a burst has left enough free memory behind. After each trim both figures are read
 * again, to become the base for later looks.
 */
#include "platform/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

namespace dz {

namespace {

// Clamped at zero, since the unsigned difference would wrap when the resident figure reads 0.
std::size_t beyond(std::size_t resident, std::size_t in_use) { return resident > in_use ? resident - in_use : 0; }

}  // namespace

bool HeapBurstWatch::look(std::size_t resident, std::size_t in_use) {
  const std::size_t retained = beyond(resident, in_use);
  const bool settled = (in_use > last_in_use_ ? in_use - last_in_use_ : last_in_use_ - in_use) < settle_;
  last_in_use_ = in_use;
  if (!based_ || retained < retained_base_) {
    // The first look, or memory given back anyway.
    based_ = true;
    // The base follows retained memory down, so growth counts from the lowest point since the last
    // trim.
    retained_base_ = retained;
    return false;
  }
  // With a base of 5 MiB and a drop of 2 MiB, 7 MiB retained triggers a trim, but only on a
  // settled look.
  return settled && retained - retained_base_ >= drop_;
}

void HeapBurstWatch::trimmed(std::size_t resident, std::size_t in_use) {
  based_ = true;
  retained_base_ = beyond(resident, in_use);
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t pages = 0;
  if (!(statm >> size >> pages)) return 0;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void trim_heap() { (void)malloc_trim(0); }

Task<void> trim_heap_after_bursts() {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  HeapBurstWatch watch(kHeapTrimDrop, kHeapTrimSettle);
  for (;;) {
    timer.expires_after(kHeapTrimInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!watch.look(resident_bytes(), heap_in_use())) continue;
    trim_heap();
    watch.trimmed(resident_bytes(), heap_in_use());
  }
}

}  // namespace dz
