/*
 * Runs make_private_tree on real directories under a temporary root and reads the permission bits
 * back from disk. The cases cover creating missing levels, closing a tree that was open to others,
 * and refusing a path that is no directory or belongs to another user. The fixture fixes the umask
 * around each test, so the starting modes don't depend on who runs it.
 */
#include "platform/owner_only_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// The tests make their files under the usual umask, as a user's shell would.
class PrivateTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::umask(022); }
  // The umask belongs to the whole process, so the value saved in SetUp has to go back or later
  // tests would inherit 022.
  void TearDown() override { ::umask(previous_); }

  test::ScopedTempDir tmp_;
  mode_t previous_ = 0;
};

TEST_F(PrivateTreeTest, MissingDirectoriesAreCreatedOwnerOnly) {
  fs::path dir = tmp_.path() / "a" / "b" / "state";
  ASSERT_TRUE(make_private_tree(dir).ok());
  // The intermediate levels count too: a and b did not exist either, and must not be left at the
  // umask's 0755.
  for (const fs::path& p : {tmp_.path() / "a", tmp_.path() / "a" / "b", dir}) EXPECT_EQ(test::mode_of(p), 0700u) << p;
}

// A tree an earlier build left open to everyone is closed, owner bits kept;
// a link inside is neither followed nor changed.
TEST_F(PrivateTreeTest, AnExistingTreeLosesGroupAndOthersAccess) {
  fs::path dir = tmp_.path() / "state";
  fs::create_directories(dir / "attachments" / "deep");
  test::write_file(dir / "tavrin.db", "db", 0644);
  test::write_file(dir / "tavrin.db-wal", "wal", 0664);
  test::write_file(dir / "attachments" / "photo.png", "png", 0640);
  test::write_file(dir / "attachments" / "deep" / "run.sh", "sh", 0755);
  test::write_file(tmp_.path() / "outside", "x", 0644);
  fs::create_symlink(tmp_.path() / "outside", dir / "link");
  // Confirms the tree starts open (0777 less umask 022); otherwise the 0700 expected below would
  // prove nothing.
  ASSERT_EQ(test::mode_of(dir), 0755u);

  auto made = make_private_tree(dir);
  ASSERT_TRUE(made.ok()) << made.error().display();
  // Each mode inside the tree is the old one masked with 0700: 0640 becomes 0600, and 0755 becomes
  // 0700, so the script stays executable. The link's target keeps 0644, which shows no change went
  // through the link.
  const std::vector<std::pair<fs::path, unsigned>> expected = {
      {dir, 0700},
      {dir / "tavrin.db", 0600},
      {dir / "tavrin.db-wal", 0600},
      {dir / "attachments", 0700},
      {dir / "attachments" / "photo.png", 0600},
      {dir / "attachments" / "deep", 0700},
      {dir / "attachments" / "deep" / "run.sh", 0700},
      {tmp_.path() / "outside", 0644},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(test::mode_of(path), mode) << path;
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST_F(PrivateTreeTest, RefusalsNameTheCulprit) {
  fs::path dir = tmp_.path() / "state";
  test::write_file(tmp_.path() / "plain", "x");
  auto not_dir = make_private_tree(tmp_.path() / "plain");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().code, FileErrc::Io);
  EXPECT_EQ(not_dir.error().path, tmp_.path() / "plain");

  // The skip ends the test here, so without root only the refusal above is checked.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  fs::create_directories(dir / "attachments");
  test::write_file(dir / "attachments" / "theirs", "x", 0644);
  ASSERT_EQ(::chown((dir / "attachments" / "theirs").c_str(), 65534, 65534), 0);
  auto inner = make_private_tree(dir);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().code, FileErrc::WrongOwner);
  EXPECT_EQ(inner.error().path, dir / "attachments" / "theirs");
  EXPECT_EQ(inner.error().owner, 65534u);
  EXPECT_EQ(inner.error().display(),
            (dir / "attachments" / "theirs").string() + ": the file is not owned by the current user (owner uid 65534)");
  EXPECT_EQ(test::mode_of(dir / "attachments" / "theirs"), 0644u);

  // Reopens the directory, whatever the refused call left it at, so the last check can show that a
  // refusal at the top changes nothing. The foreign file is still inside, so getting dir as the
  // culprit also shows the top is checked before its contents.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto outer = make_private_tree(dir);
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().code, FileErrc::WrongOwner);
  EXPECT_EQ(outer.error().path, dir);
  EXPECT_EQ(test::mode_of(dir), 0755u);
}

}  // namespace
}  // namespace dz
