/*
 * Follows a pairing ticket through its life: it is issued for an owner route, kept in a
 * TicketRegistry under its digest with an expiry, and used up by redemption. Tests go through the
 * fixture's issue() and redeem(), which share one registry, or call the library directly where the
 * result itself is checked. Time comes from g_now through an installed clock function, so a test
 * passes an expiry by adding milliseconds instead of sleeping. Registry snapshots show what was
 * stored.
 */
#include "secure_channel/pairing_tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "secure_channel/base64url.h"

namespace dz {
namespace {

// The clock hook takes a plain function pointer, which cannot carry state, so the fake time has to
// be a global.
std::atomic<std::int64_t> g_now{1'000'000};
std::int64_t test_clock() { return g_now.load(); }

class TicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests move this shared value, one of them almost to the int64 maximum, so it is reset before
    // the clock is installed.
    g_now = 1'000'000;
    set_clock_source_for_test(&test_clock);
  }
  void TearDown() override { set_clock_source_for_test(nullptr); }

  std::string issue(std::int64_t ttl = 300'000, std::string_view owner = kRoute) {
    auto t = issue_pairing_ticket(registry_, owner, ttl);
    EXPECT_TRUE(t.ok());
    // A failed issue is recorded above and yields an empty string, so the error result is not
    // dereferenced.
    return t.ok() ? *t : std::string();
  }
  Result<void, TicketError> redeem(const std::string& ticket, std::string_view owner = kRoute) {
    return redeem_pairing_ticket(registry_, owner, ticket);
  }

  static constexpr std::string_view kRoute = "local_0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e";
  TicketRegistry registry_;
};

TEST_F(TicketTest, TicketIsValidOnce) {
  std::string t = issue();
  // 32 bytes take 43 characters in unpadded base64url: 256 bits / 6, rounded up.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_FALSE(has_non_base64url_byte(t));
  EXPECT_TRUE(redeem(t).ok());
  EXPECT_EQ(redeem(t).error(), TicketError(TicketErrc::Rejected));
  // A spent ticket and one that never existed give the same error, so the caller cannot tell them
  // apart.
  EXPECT_EQ(redeem("never-issued-ticket-text").error(), TicketError(TicketErrc::Rejected));
}

// Redeeming takes the ticket out even when the owner does not match, so the rightful route fails
// afterwards too.
TEST_F(TicketTest, WrongRouteBurnsTheTicket) {
  std::string t = issue();
  EXPECT_EQ(redeem(t, "relay-route-0001").error(), TicketError(TicketErrc::Rejected));
  EXPECT_EQ(redeem(t).error(), TicketError(TicketErrc::Rejected));
}

// Both tickets expire at 1,010,000. One redeemed at exactly that time passes; the other, at
// 1,010,001, is refused.
TEST_F(TicketTest, ExpiryIsInclusive) {
  std::string a = issue(10'000), b = issue(10'000);
  g_now += 10'000;
  EXPECT_TRUE(redeem(a).ok());
  g_now += 1;
  EXPECT_EQ(redeem(b).error(), TicketError(TicketErrc::Rejected));
}

// The lifetime is held between 10,000 and 600,000 ms: 10,001 passes unchanged, 3,600,000 comes
// down to 600,000, and zero or negative requests rise to 10,000.
TEST_F(TicketTest, LifetimeIsClamped) {
  struct Case {
    std::int64_t ttl, lifetime;
  } cases[] = {{0, 10'000}, {-5, 10'000}, {10'000, 10'000}, {10'001, 10'001}, {3'600'000, 600'000},
               {std::numeric_limits<std::int64_t>::min(), 10'000}};
  for (const Case& c : cases) {
    std::string t = issue(c.ttl);
    TicketMap map = registry_.snapshot();
    // Earlier cases leave their tickets in the registry, so each one is looked up by its own
    // digest. The assertion must come first because at() throws on a missing key.
    ASSERT_EQ(map.count(blake3_hash(t)), 1u);
    EXPECT_EQ(map.at(blake3_hash(t)).expires_at_ms - g_now, c.lifetime) << c.ttl;
  }
}

// Only 5 ms remain before the int64 maximum, so adding 300,000 would overflow. The expiry stops at
// the maximum and the ticket still works.
TEST_F(TicketTest, ExpirySaturatesAtTheEndOfTime) {
  g_now = std::numeric_limits<std::int64_t>::max() - 5;
  std::string t = issue();
  EXPECT_EQ(registry_.snapshot().at(blake3_hash(t)).expires_at_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(redeem(t).ok());
}

TEST_F(TicketTest, CapacityCountsOnlyLiveTickets) {
  for (std::size_t i = 0; i < kMaxOutstandingTickets; ++i) issue(10'000);
  auto full = issue_pairing_ticket(registry_, kRoute, 10'000);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), TicketError(TicketErrc::Full));
  // The refused issue neither evicted a live ticket nor added one.
  EXPECT_EQ(registry_.snapshot().size(), kMaxOutstandingTickets);

  // Once they have expired the next issue prunes them.
  g_now += 10'001;
  EXPECT_TRUE(issue_pairing_ticket(registry_, kRoute, 10'000).ok());
  EXPECT_EQ(registry_.snapshot().size(), 1u);
}

// An owner has 8 to 96 characters; dots and slashes are refused, dashes accepted. "route.id.x" has
// 10 characters, so its length is not what fails.
TEST_F(TicketTest, OwnerRule) {
  std::string live = issue();
  for (std::string owner : {std::string(7, 'a'), std::string(97, 'a'), std::string("route.id.x"),
                            std::string("route/id/x"), std::string()}) {
    EXPECT_EQ(issue_pairing_ticket(registry_, owner, 10'000).error(), TicketError(TicketErrc::InvalidOwner))
        << owner;
    // A malformed owner is turned down without using up the ticket, unlike a well-formed but wrong
    // route. The last redemption in this test depends on that.
    EXPECT_EQ(redeem(live, owner).error(), TicketError(TicketErrc::InvalidOwner)) << owner;
  }
  for (std::string owner : {std::string(8, 'a'), std::string(96, '-')}) {
    EXPECT_TRUE(issue_pairing_ticket(registry_, owner, 10'000).ok()) << owner;
  }
  // A refused owner leaves the registry untouched.
  EXPECT_TRUE(redeem(live).ok());
}

// The return value is the number of tickets removed, which is 0 for an empty registry.
TEST_F(TicketTest, ClearRemovesEverything) {
  EXPECT_EQ(clear_tickets(registry_), 0u);
  std::string a = issue(), b = issue();
  EXPECT_EQ(clear_tickets(registry_), 2u);
  EXPECT_EQ(redeem(a).error(), TicketError(TicketErrc::Rejected));
  EXPECT_EQ(redeem(b).error(), TicketError(TicketErrc::Rejected));
}

TEST_F(TicketTest, OnlyTheDigestIsKept) {
  std::string t = issue();
  TicketMap map = registry_.snapshot();
  ASSERT_EQ(map.size(), 1u);
  // The map key is the hash of the ticket text, so redemption has to hash what it is given to find
  // the entry.
  EXPECT_EQ(map.begin()->first, blake3_hash(t));
  EXPECT_EQ(map.begin()->second.owner, kRoute);
}

TEST(TicketErrorTest, Names) {
  EXPECT_EQ(TicketError(TicketErrc::InvalidOwner).debug(), "InvalidOwner");
  EXPECT_EQ(TicketError(TicketErrc::RandomSource).debug(), "RandomSource");
  EXPECT_EQ(TicketError(TicketErrc::Full).debug(), "Full");
  EXPECT_EQ(TicketError(TicketErrc::Rejected).debug(), "Rejected");
}

}  // namespace
}  // namespace dz
