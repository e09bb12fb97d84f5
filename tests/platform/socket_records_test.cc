// The reactor's records set aside at start-up: the sockets a loop opens
// later take those, not new heap scattered among whatever else is live.
#include "platform/socket_records.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of what its allocator has handed out
// (its runtime provides it; GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace dz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Heap bytes handed out and not given back, from whichever allocator runs
// (mallinfo2 sees only glibc's).
std::size_t heap_allocated() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// How much heap opening `count` sockets on a fresh loop takes, with or
// without the loop's records set aside first. The sockets are built before
// the count starts: only what opening them takes is counted.
std::size_t heap_for_opening(std::size_t count, bool reserved) {
  asio::io_context loop;
  if (reserved) reserve_socket_records({loop.get_executor()}, count);
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) sockets.emplace_back(loop);
  const std::size_t before = heap_allocated();
  for (tcp::socket& socket : sockets) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  const std::size_t after = heap_allocated();
  return after > before ? after - before : 0;
}

TEST(SocketRecords, SocketsOpenedAfterTheReserveTakeNoNewRecords) {
  constexpr std::size_t kSockets = 256;
  // Each record is some 170 bytes; without the reserve every socket takes
  // one, with it none does.
  EXPECT_GE(heap_for_opening(kSockets, false), kSockets * 100);
  EXPECT_LT(heap_for_opening(kSockets, true), kSockets * 8);
}

}  // namespace
}  // namespace dz
