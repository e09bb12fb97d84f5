/*
 * Checks that rotating the device identity swaps the key in memory and on disk together, clears
 * the pairing tickets on success and changes neither when it fails. The fixture builds contexts
 * over an identity file in its own temporary directory, and a second store opened on the same
 * paths shows what really reached the disk. Copies of a context share state, so a rotation made
 * through one is read back through another. The later tests run rotations side by side on the
 * blocking pool, then step coroutines through the exclusion between admissions and a rotation.
 */
#include "secure_channel/e2ee_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "control/fingerprint.h"
#include "platform/blocking_pool.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoute = "local_0b7c1f2e-4d3a-4b5c-8d9e-0f1a2b3c4d5e";

class E2eeContextTest : public ::testing::Test {
 protected:
  fs::path identity_path() const { return tmp_.path() / "state" / "identity.dpapi"; }
  std::shared_ptr<DpapiIdentityStore> make_store(IdentityStoreHooks hooks = {}) const {
    return std::make_shared<DpapiIdentityStore>(identity_path(), SecretStore(tmp_.path() / "keys"), std::move(hooks));
  }
  // The context keeps the very store that carries the hooks, so they also run in rotations made
  // through it, while stored_key() opens the same files with no hooks.
  E2eeContext make_context(IdentityStoreHooks hooks = {}) {
    auto store = make_store(std::move(hooks));
    auto identity = store->load_or_create_identity();
    EXPECT_TRUE(identity);
    return E2eeContext(E2eeContext::Parts{std::move(*identity), store, std::string(kRoute),
                                          local_session_url_for("127.0.0.1:8790"), nullptr});
  }
  // The key a fresh start would load.
  std::array<std::uint8_t, 32> stored_key() const {
    auto kp = make_store()->load_or_create_identity();
    EXPECT_TRUE(kp);
    return kp->public_key();
  }

  test::ScopedTempDir tmp_;
};

TEST(E2eeContextTextsTest, RouteAndSessionUrl) {
  std::string route = new_local_route_id();
  // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(route, std::regex("local_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << route;
  EXPECT_NE(new_local_route_id(), route);
  // The authority goes into the URL as given: the IPv6 brackets stay, and port 0 is not replaced.
  EXPECT_EQ(local_session_url_for("[::1]:8790"), "ws://[::1]:8790/v1/e2ee/session");
  EXPECT_EQ(local_session_url_for("127.0.0.1:0"), "ws://127.0.0.1:0/v1/e2ee/session");
}

TEST_F(E2eeContextTest, RotationSwapsTheIdentityAndClearsTickets) {
  E2eeContext context = make_context();
  E2eeContext copy = context;  // another holder of the shared state
  EXPECT_EQ(context.identity_persistence(), "unix_owner_only_file");
  EXPECT_EQ(context.local_route_id(), kRoute);
  EXPECT_EQ(context.local_session_url(), "ws://127.0.0.1:8790/v1/e2ee/session");
  EXPECT_EQ(context.relay(), nullptr);

  std::shared_ptr<const StaticKeypair> held = context.identity();  // a session in progress
  // A copy by value, so the later comparison would also catch a rotation that overwrote the held
  // keypair in place instead of swapping the pointer.
  const auto old_key = held->public_key();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(issue_pairing_ticket(context.tickets(), kRoute, 300'000));
  auto ticket = issue_pairing_ticket(context.tickets(), kRoute, 300'000);
  ASSERT_TRUE(ticket);

  auto rotated = rotate_identity_blocking(context);
  ASSERT_TRUE(rotated) << rotated.error().debug();
  // Three tickets from the loop plus the one kept for redeeming make 4.
  EXPECT_EQ(rotated->tickets_invalidated, 4u);
  EXPECT_EQ(rotated->fingerprint, control::device_fingerprint(copy.identity()->public_key()));
  EXPECT_NE(copy.identity()->public_key(), held->public_key());
  EXPECT_EQ(copy.identity()->public_key(), stored_key());
  // The session that started earlier keeps its key.
  EXPECT_EQ(held->public_key(), old_key);
  EXPECT_TRUE(copy.tickets().snapshot().empty());
  EXPECT_FALSE(redeem_pairing_ticket(copy.tickets(), kRoute, *ticket));

  // With the tickets already gone, a second rotation still succeeds and counts 0, so the count is
  // per rotation and not a running total.
  auto empty = rotate_identity_blocking(context);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tickets_invalidated, 0u);
}

TEST_F(E2eeContextTest, FailedRotationChangesNothing) {
  IdentityStoreHooks hooks;
  // Spoils the identity file between the rename and the rotation's check of it, which makes the
  // rotation fail with the new file already in place.
  hooks.after_rotation_rename = [](const fs::path& p) { test::write_file(p, "scribbled", 0600); };
  E2eeContext context = make_context(std::move(hooks));
  auto before = context.identity()->public_key();
  ASSERT_TRUE(issue_pairing_ticket(context.tickets(), kRoute, 300'000));

  auto r = rotate_identity_blocking(context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeystoreError(KeystoreErrc::InvalidIdentity));
  EXPECT_EQ(context.identity()->public_key(), before);
  // A store without hooks reads the old key again, so the failed rotation has put the previous
  // identity back on disk.
  EXPECT_EQ(stored_key(), before);
  EXPECT_EQ(context.tickets().snapshot().size(), 1u);
}

TEST_F(E2eeContextTest, ConcurrentRotationsOnTheBlockingPoolLeaveMemoryAndDiskAgreeing) {
  E2eeContext context = make_context();
  constexpr int kRotations = 6;
  auto all = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> fingerprints;
    // Started together, awaited in turn: the pool runs them side by side.
    std::vector<std::shared_ptr<std::optional<Result<IdentityRotation, KeystoreError>>>> outs;
    std::vector<std::shared_ptr<std::atomic<bool>>> dones;
    for (int i = 0; i < kRotations; ++i) {
      auto out = std::make_shared<std::optional<Result<IdentityRotation, KeystoreError>>>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      outs.push_back(out);
      dones.push_back(done);
      // The job holds its own copy of the context: it may outlive a failed test.
      BlockingPool::instance().post([context, out, done] {
        // The result is written before the flag is set; the atomic store and load make it visible
        // to the coroutine, which reads a result only once its flag is true.
        out->emplace(rotate_identity_blocking(context));
        done->store(true);
      });
    }
    co_await test::eventually([&] {
      for (auto& d : dones) {
        if (!d->load()) return false;
      }
      return true;
    });
    for (std::size_t i = 0; i < outs.size(); ++i) {
      // If the wait ran out, an unfinished job's result is not touched; the missing fingerprint
      // then fails the size check below, which expects 6 + 1 = 7.
      if (dones[i]->load() && outs[i]->has_value() && **outs[i]) fingerprints.push_back((**outs[i])->fingerprint);
    }
    // And one through run_blocking, as the local API calls it.
    auto job = [&context] { return rotate_identity_blocking(context); };
    auto last = co_await run_blocking(std::move(job));
    // Two layers to unwrap: the outer result is run_blocking's own, the inner one the rotation's.
    if (last && *last) fingerprints.push_back((*last)->fingerprint);
    co_return fingerprints;
  };
  std::vector<std::string> fingerprints = test::run_task(test::shared_io_context(), all());
  ASSERT_EQ(fingerprints.size(), static_cast<std::size_t>(kRotations + 1));
  // std::unique only drops adjacent duplicates, hence the sort. No duplicates means each rotation
  // made a key of its own.
  std::sort(fingerprints.begin(), fingerprints.end());
  EXPECT_EQ(std::unique(fingerprints.begin(), fingerprints.end()), fingerprints.end());
  // Whichever rotation came last must have won in both places; if the file write and the swap in
  // memory could interleave between rotations, these two could differ.
  EXPECT_EQ(context.identity()->public_key(), stored_key());
}


// Lets every coroutine that is ready on this single-threaded context run
// until it parks again.
Task<void> settle() {
  auto ex = co_await boost::asio::this_coro::executor;
  // Each post queues this coroutine behind the handlers already waiting, so the others get a turn;
  // several rounds cover a coroutine that needs more than one hop before it parks.
  for (int i = 0; i < 8; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

TEST_F(E2eeContextTest, AdmissionsAndRotationExcludeEachOther) {
  E2eeContext context = make_context();
  auto steps = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<AsyncRwGuard> rotation;
    // The lambda has a name because its coroutine reaches the captures through the closure object,
    // which must outlive it.
    auto rotate = [&]() -> Task<void> { rotation.emplace(co_await context.begin_rotation()); };

    // An admission in progress holds a rotation back until its pass goes.
    std::optional<AdmissionPass> pass(co_await context.begin_admission());
    EXPECT_TRUE(pass->is_current(*context.identity()));
    // Spawned, not awaited: this coroutine holds the pass the rotation waits for, so awaiting it
    // here would never return.
    boost::asio::co_spawn(ex, rotate(), boost::asio::detached);
    co_await settle();
    EXPECT_FALSE(rotation);
    pass.reset();
    EXPECT_TRUE(co_await test::eventually([&] { return rotation.has_value(); }));

    // A rotation holds new admissions back; the pass they then get names
    // the new key, so a handshake made with the old one is no longer current.
    std::shared_ptr<const StaticKeypair> old_key = context.identity();
    auto admit = [&]() -> Task<void> { pass.emplace(co_await context.begin_admission()); };
    boost::asio::co_spawn(ex, admit(), boost::asio::detached);
    co_await settle();
    EXPECT_EQ(context.admissions_waiting(), 1u);
    EXPECT_FALSE(pass);
    // Runs while the rotation guard is held and the admission is parked, so the key changes before
    // any new pass can be given out.
    EXPECT_TRUE(rotate_identity_blocking(context));
    // Releasing the guard is what lets the parked admission through, and the waiting count falls
    // back to 0.
    rotation.reset();
    EXPECT_TRUE(co_await test::eventually([&] { return pass.has_value(); }));
    EXPECT_EQ(context.admissions_waiting(), 0u);
    EXPECT_FALSE(pass->is_current(*old_key));
    EXPECT_TRUE(pass->is_current(*context.identity()));
  };
  test::run_task(test::shared_io_context(), steps());
}

}  // namespace
}  // namespace dz
