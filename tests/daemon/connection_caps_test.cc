#include "daemon/connection_caps.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/e2ee_api.h"
#include "api/http_server.h"
#include "e2ee_peer/handshake_gate.h"

namespace dz {
namespace {

// Eight loops that next_loop hands out and the link loop.
constexpr std::size_t kLoops = 9;

// Every cap of `a` at most that of `b`.
bool within(const ConnectionCaps& a, const ConnectionCaps& b) {
  return a.door_connections <= b.door_connections && a.door_unserved <= b.door_unserved &&
         a.handshakes_unfinished <= b.handshakes_unfinished && a.handshakes_waiting <= b.handshakes_waiting &&
         a.phone_room <= b.phone_room;
}

TEST(ConnectionCaps, DefaultsAreTheOptionsOwn) {
  const ConnectionCaps caps = default_connection_caps();
  EXPECT_EQ(caps.door_connections, api::HttpServerOptions{}.max_connections);
  EXPECT_EQ(caps.door_unserved, api::HttpServerOptions{}.unfinished.budget);
  EXPECT_EQ(caps.handshakes_unfinished, HandshakeGateOptions{}.max_unfinished);
  EXPECT_EQ(caps.handshakes_waiting, HandshakeGateOptions{}.max_waiting);
  EXPECT_EQ(caps.phone_sessions(), api::E2eeSessionOptions{}.max_sessions);
}

TEST(ConnectionCaps, SizedFromTheLimitInTheirOrder) {
  const ConnectionCaps defaults = default_connection_caps();
  const std::uint64_t smallest = smallest_descriptor_limit(kLoops);
  const std::uint64_t roomy = descriptors_held(defaults, kLoops);
  enum class Shrunk { none, floods, phones_too };
  struct Case {
    const char* comment;
    std::uint64_t limit;
    Shrunk shrunk;
  };
  const Case cases[] = {
      {"the smallest serve runs under", smallest, Shrunk::phones_too},
      {"the usual soft limit", 1'024, Shrunk::phones_too},
      {"the kernel's usual hard limit", 4'096, Shrunk::floods},
      {"one short of the defaults", roomy - 1, Shrunk::floods},
      {"just the defaults", roomy, Shrunk::none},
      {"a login's hard limit here", 20'000, Shrunk::none},
      {"a container's", 1'048'576, Shrunk::none},
      {"no limit at all", std::numeric_limits<std::uint64_t>::max(), Shrunk::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    auto sized = size_connection_caps(c.limit, kLoops);
    ASSERT_TRUE(sized.ok()) << sized.error();
    const ConnectionCaps& caps = *sized;
    EXPECT_LE(descriptors_held(caps, kLoops), c.limit);
    EXPECT_TRUE(within(caps, defaults));
    // The desktop's own places never give way.
    EXPECT_EQ(caps.door_connections, defaults.door_connections);
    switch (c.shrunk) {
      case Shrunk::none:
        EXPECT_EQ(caps, defaults);
        break;
      case Shrunk::floods:
        // What a flood fills gives way first; the phones keep theirs.
        EXPECT_LT(caps.door_unserved, defaults.door_unserved);
        EXPECT_LT(caps.handshakes_waiting, defaults.handshakes_waiting);
        EXPECT_GE(caps.handshakes_waiting, 128u);
        EXPECT_GE(caps.door_unserved, 128u);
        EXPECT_EQ(caps.handshakes_unfinished, defaults.handshakes_unfinished);
        EXPECT_EQ(caps.phone_room, defaults.phone_room);
        break;
      case Shrunk::phones_too:
        EXPECT_EQ(caps.door_unserved, 128u);
        EXPECT_EQ(caps.handshakes_waiting, 128u);
        EXPECT_GE(caps.handshakes_unfinished, 64u);
        EXPECT_GE(caps.phone_room, 64u);
        break;
    }
  }
  // Within a few descriptors of the limit where they shrink: nothing is
  // given up that the limit could hold.
  for (std::uint64_t limit : {std::uint64_t{1'024}, std::uint64_t{4'096}, roomy - 1}) {
    EXPECT_GE(descriptors_held(*size_connection_caps(limit, kLoops), kLoops) + 2, limit) << limit;
  }
  // At the smallest, every cap is at its fewest.
  const ConnectionCaps fewest = *size_connection_caps(smallest, kLoops);
  EXPECT_EQ(fewest.handshakes_unfinished, 64u);
  EXPECT_EQ(fewest.phone_room, 64u);
}

// Between the smallest limit and the defaults' every limit gives caps that
// fit it, and a larger limit never takes a cap away.
TEST(ConnectionCaps, EveryLimitFitsAndNoCapShrinksAsItGrows) {
  const std::uint64_t roomy = descriptors_held(default_connection_caps(), kLoops);
  ConnectionCaps previous{};
  for (std::uint64_t limit = smallest_descriptor_limit(kLoops); limit <= roomy; ++limit) {
    auto sized = size_connection_caps(limit, kLoops);
    ASSERT_TRUE(sized.ok()) << limit;
    ASSERT_LE(descriptors_held(*sized, kLoops), limit);
    ASSERT_TRUE(within(previous, *sized)) << limit;
    previous = *sized;
  }
}

TEST(ConnectionCaps, MoreLoopsLeaveFewerConnections) {
  const ConnectionCaps eight = *size_connection_caps(4'096, 9);
  const ConnectionCaps sixty_four = *size_connection_caps(4'096, 65);
  EXPECT_LT(sixty_four.door_unserved, eight.door_unserved);
  EXPECT_LE(descriptors_held(sixty_four, 65), 4'096u);
  // The usual soft limit of 1,024 runs serve on up to 64 processors.
  EXPECT_LE(smallest_descriptor_limit(65), 1'024u);
}

TEST(ConnectionCaps, ALimitTooSmallToRunIsNamed) {
  const std::uint64_t smallest = smallest_descriptor_limit(kLoops);
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{256}, smallest - 1}) {
    auto sized = size_connection_caps(limit, kLoops);
    ASSERT_FALSE(sized.ok()) << limit;
    EXPECT_EQ(sized.error(), "the open file limit of " + std::to_string(limit) +
                                 " descriptors is too small: serve needs at least " + std::to_string(smallest) +
                                 " (its stores, task bridge and loops, and the fewest connections the local API "
                                 "and the phones run with)");
  }
}

}  // namespace
}  // namespace dz
