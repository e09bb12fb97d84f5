/*
 * Exercises SecretStore against real files: a key made on first use in an owner-only directory,
 * blobs that open only with the same key and label, and refusals where the key file or its
 * directory is a link, has loose modes or belongs to someone else. The fixture builds a new store
 * for each call, so a seal and a later open share the files on disk and not an object. Further
 * tests race several stores for one key, resolve the key directory from environment variables, and
 * check the helpers that create, rename and read owner-only files.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/owner_only_file.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// Takes the characters without a terminating zero, so "the secret" gives 10 bytes, the figure a
// size check below adds to kOverhead.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Directory iteration has no set order, so the names are sorted to compare equal to a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so keys damaged in one test are not seen by the
// next.
class SecretStoreTest : public ::testing::Test {
 protected:
  // Missing on purpose, two levels deep: the store makes it.
  fs::path key_dir() const { return tmp_.path() / "share" / "diverez"; }
  fs::path key_file() const { return key_dir() / SecretStore::kKeyFileName; }
  SecretStore store() const { return SecretStore(key_dir()); }

  // Gives the opened text, or nullopt with the reason in code if the caller passed one; on success
  // code is left as it was. The output buffer is as long as the blob, which is more than enough
  // because sealing adds kOverhead bytes, and only the count that unprotect returns is kept.
  std::optional<std::string> open(const SecretStore& s, std::string_view label,
                                  const std::vector<std::uint8_t>& blob, SecretStoreErrc* code = nullptr) {
    std::vector<std::uint8_t> out(blob.size());
    auto r = s.unprotect(label, blob, out);
    if (!r) {
      if (code) *code = r.error().code;
      return std::nullopt;
    }
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*r));
  }

  test::ScopedTempDir tmp_;
};

TEST_F(SecretStoreTest, SealsUnderANewOwnerOnlyKeyAndOpensOnlyWithTheSameLabel) {
  auto blob = store().protect("label one", bytes_of("the secret"));
  ASSERT_TRUE(blob) << blob.error().debug();
  EXPECT_EQ(blob->size(), SecretStore::kOverhead + 10);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), std::begin("secret"), std::end("secret") - 1), blob->end());
  EXPECT_EQ(test::mode_of(key_dir()), 0700u);
  EXPECT_EQ(test::mode_of(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // A temporary file left over from making the key would be listed here as a second name.
  EXPECT_EQ(names_in(key_dir()), std::vector<std::string>{"master.key"});

  EXPECT_EQ(open(store(), "label one", *blob), "the secret");
  SecretStoreErrc code{};
  EXPECT_EQ(open(store(), "label two", *blob, &code), std::nullopt);
  EXPECT_EQ(code, SecretStoreErrc::Unprotect);

  // A second seal reuses the key but not the nonce.
  auto again = store().protect("label one", bytes_of("the secret"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(open(store(), "label one", *again), "the secret");
}

TEST_F(SecretStoreTest, DamagedBlobsDoNotOpen) {
  auto blob = store().protect("label", bytes_of("secret bytes"));
  ASSERT_TRUE(blob);
  // Every position matters: version byte, nonce, ciphertext and tag.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::vector<std::uint8_t> damaged = *blob;
    // Flipping a bit changes the byte whatever it held; writing a fixed value could leave some
    // bytes as they were.
    damaged[i] ^= 0x01;
    SecretStoreErrc code{};
    EXPECT_EQ(open(store(), "label", damaged, &code), std::nullopt) << "byte " << i;
    EXPECT_EQ(code, SecretStoreErrc::Unprotect);
  }
  // First a blob that lost its last byte, then one shorter than the overhead, which has no room
  // for even an empty secret.
  std::vector<std::uint8_t> cut(blob->begin(), blob->end() - 1);
  EXPECT_EQ(open(store(), "label", cut), std::nullopt);
  EXPECT_EQ(open(store(), "label", std::vector<std::uint8_t>(SecretStore::kOverhead - 1, 1)), std::nullopt);
}

TEST_F(SecretStoreTest, AnotherUsersKeyDirectoryCannotOpenAndGetsNoKey) {
  auto blob = store().protect("label", bytes_of("secret"));
  ASSERT_TRUE(blob);
  // The blob travels (a copied state directory); the key does not.
  SecretStore elsewhere(tmp_.path() / "other");
  SecretStoreErrc code{};
  EXPECT_EQ(open(elsewhere, "label", *blob, &code), std::nullopt);
  EXPECT_EQ(code, SecretStoreErrc::Unprotect);
  // A failed open must leave nothing behind, while protect on a missing directory makes both the
  // directory and the key.
  EXPECT_FALSE(fs::exists(tmp_.path() / "other"));
}

TEST_F(SecretStoreTest, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  ASSERT_TRUE(store().protect("label", bytes_of("x")));
  // Most cases below reuse these valid key bytes, so that the link, mode or owner is the only
  // thing wrong.
  std::string good_key = test::read_file(key_file());
  fs::path elsewhere = tmp_.path() / "real.key";

  // The two codes differ only for a key of the wrong length, where each call reports its own kind
  // of failure. root_only marks a case that needs chown to another user.
  struct Case {
    const char* name;
    std::function<void()> make;
    SecretStoreErrc protect_code;
    SecretStoreErrc unprotect_code;
    bool root_only;
  };
  const std::vector<Case> cases = {
      // A link could point anywhere another user controls.
      {"symlink", [&] { test::write_file(elsewhere, good_key, 0600); fs::create_symlink(elsewhere, key_file()); },
       SecretStoreErrc::UnsafePath, SecretStoreErrc::UnsafePath, false},
      {"directory", [&] { fs::create_directory(key_file()); }, SecretStoreErrc::UnsafePath,
       SecretStoreErrc::UnsafePath, false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0); }, SecretStoreErrc::UnsafePath,
       SecretStoreErrc::UnsafePath, false},
      {"group readable", [&] { test::write_file(key_file(), good_key); fs::permissions(key_file(), fs::perms(0640)); }, SecretStoreErrc::InsecurePermissions,
       SecretStoreErrc::InsecurePermissions, false},
      {"others writable", [&] { test::write_file(key_file(), good_key); fs::permissions(key_file(), fs::perms(0602)); },
       SecretStoreErrc::InsecurePermissions, SecretStoreErrc::InsecurePermissions, false},
      {"another owner", [&] {
         // This case runs only with effective user 0, so 65534 is sure to be a different owner.
         test::write_file(key_file(), good_key, 0600);
         ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
       }, SecretStoreErrc::WrongOwner, SecretStoreErrc::WrongOwner, true},
      // A damaged key is never replaced: that would lose every secret
      // sealed under it.
      {"short key", [&] { test::write_file(key_file(), good_key.substr(0, 31), 0600); }, SecretStoreErrc::Protect,
       SecretStoreErrc::Unprotect, false},
      {"empty key", [&] { test::write_file(key_file(), "", 0600); }, SecretStoreErrc::Protect,
       SecretStoreErrc::Unprotect, false},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    std::error_code ec;
    // Clears what the previous case left. remove_all takes a directory as well as a file, but of a
    // symlink only the link, so the link's target is removed separately.
    fs::remove_all(key_file(), ec);
    fs::remove(elsewhere, ec);
    c.make();
    struct stat before {};
    // lstat looks at the entry itself; stat would follow the link in the symlink case and miss its
    // being swapped for another link to the same file.
    ASSERT_EQ(::lstat(key_file().c_str(), &before), 0) << c.name;

    auto sealed = store().protect("label", bytes_of("x"));
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().code, c.protect_code) << c.name << " " << sealed.error().debug();
    SecretStoreErrc code{};
    // These bytes were never sealed, yet cases with a bad path, mode or owner must report that,
    // not a blob that fails to open.
    EXPECT_EQ(open(store(), "label", std::vector<std::uint8_t>(40, 1), &code), std::nullopt) << c.name;
    EXPECT_EQ(code, c.unprotect_code) << c.name;

    struct stat after {};
    ASSERT_EQ(::lstat(key_file().c_str(), &after), 0) << c.name;
    // The same inode means the file was not replaced, and the same mode means it was not quietly
    // repaired.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
  }
}

// The key's directory is held to the key's own rules: whoever can change
// its entries can swap the key.
TEST_F(SecretStoreTest, UnsafeKeyDirectoriesAreRefusedAndLeftAlone) {
  ASSERT_TRUE(store().protect("label", bytes_of("x")));
  fs::path real = tmp_.path() / "real-dir";
  struct Case {
    const char* name;
    std::function<void()> make;
    SecretStoreErrc code;
    bool root_only;
  };
  const std::vector<Case> cases = {
      {"group and others may enter", [&] { fs::permissions(key_dir(), fs::perms(0755)); },
       SecretStoreErrc::InsecurePermissions, false},
      {"others may change entries", [&] { fs::permissions(key_dir(), fs::perms(0703)); },
       SecretStoreErrc::InsecurePermissions, false},
      {"symlink", [&] {
         // The directory behind the link keeps its mode and owner, so the link alone is the reason
         // for the refusal.
         fs::rename(key_dir(), real);
         fs::create_directory_symlink(real, key_dir());
       }, SecretStoreErrc::UnsafePath, false},
      {"another owner", [&] { ASSERT_EQ(::chown(key_dir().c_str(), 65534, 65534), 0); }, SecretStoreErrc::WrongOwner,
       true},
  };
  // Sealed before any case runs. It must fail to open while the directory is wrong and open again
  // after the repair, which shows that the key came through each refusal intact.
  auto blob = store().protect("label", bytes_of("sealed while safe"));
  ASSERT_TRUE(blob);
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(key_dir().c_str(), &before), 0) << c.name;

    auto sealed = store().protect("label", bytes_of("x"));
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().code, c.code) << c.name << " " << sealed.error().debug();
    // The message has to name the directory, so that the reader knows which one to put right.
    EXPECT_NE(sealed.error().display().find(key_dir().string()), std::string::npos) << sealed.error().display();
    SecretStoreErrc code{};
    EXPECT_EQ(open(store(), "label", *blob, &code), std::nullopt) << c.name;
    EXPECT_EQ(code, c.code) << c.name;

    struct stat after {};
    ASSERT_EQ(::lstat(key_dir().c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;

    // Back to a safe directory for the next case.
    if (fs::is_symlink(key_dir())) {
      // This removes only the link. It has to go first, as a directory cannot be renamed over a
      // link.
      fs::remove(key_dir());
      fs::rename(real, key_dir());
    }
    // Runs after every case; an owner may make this call on their own directory, so it works
    // without root too.
    ASSERT_EQ(::chown(key_dir().c_str(), ::geteuid(), ::getegid()), 0);
    fs::permissions(key_dir(), fs::perms(0700));
    EXPECT_EQ(open(store(), "label", *blob), "sealed while safe") << c.name;
  }
}

TEST_F(SecretStoreTest, StoresRacingForAnEmptyDirectoryShareOneKey) {
  for (int round = 0; round < 10; ++round) {
    std::error_code ec;
    // Removing the parent as well makes the threads race to create the directories, not just the
    // key.
    fs::remove_all(tmp_.path() / "share", ec);
    constexpr int kThreads = 6;
    std::vector<std::vector<std::uint8_t>> blobs(kThreads);
    // One char per thread: std::vector<bool> packs its flags into shared
    // words, so threads setting their own flags would race and lose some.
    std::vector<char> ok(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        SecretStore own(key_dir());  // each thread its own object, like separate processes
        // Each thread waits until all six have counted themselves in, so the calls to protect
        // start close together. Without this, the first could finish before the last was started.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto b = own.protect("label", bytes_of("shared"));
        if (b) {
          // The vectors have their full size before any thread starts and each thread writes only
          // its own slot, so no lock is needed; the joins make the results visible to the main
          // thread.
          blobs[i] = std::move(*b);
          ok[i] = 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every racer must succeed, and its blob must open with the key that ended up on disk. A
    // thread that sealed under a key of its own that lost the race would fail here.
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(ok[i]) << "round " << round << " thread " << i;
      EXPECT_EQ(open(store(), "label", blobs[i]), "shared") << "round " << round << " thread " << i;
    }
    EXPECT_EQ(names_in(key_dir()), std::vector<std::string>{"master.key"}) << "round " << round;
  }
}

TEST(SecretStoreLocationTest, ChosenFromTheEnvironmentInOrder) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // The environment belongs to the whole process, so the old values are copied before the first
  // change. The optional keeps an unset variable apart from an empty one.
  std::vector<Saved> saved;
  for (const char* n : {SecretStore::kDirVariable, "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  auto set = [](const char* keystore, const char* xdg, const char* home) {
    // A null value removes the variable.
    auto put = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
    put(SecretStore::kDirVariable, keystore);
    put("XDG_DATA_HOME", xdg);
    put("HOME", home);
  };
  set("/k", "/x", "/h");
  // The store's own variable names the key directory itself, while paths taken from XDG_DATA_HOME
  // or HOME get diverez added at the end.
  EXPECT_EQ(SecretStore::for_current_user().key_dir(), fs::path("/k"));
  set("", "/x", "/h");
  EXPECT_EQ(SecretStore::for_current_user().key_dir(), fs::path("/x/diverez"));
  // A relative XDG_DATA_HOME is to be ignored.
  set(nullptr, "relative", "/h");
  EXPECT_EQ(SecretStore::for_current_user().key_dir(), fs::path("/h/.local/share/diverez"));
  set(nullptr, nullptr, nullptr);
  // With all three variables gone the answer depends on the account running the test, so having no
  // directory is accepted too.
  std::optional<fs::path> from_passwd = SecretStore::for_current_user().key_dir();
  if (from_passwd) {
    EXPECT_EQ(from_passwd->filename(), "diverez");
  }
  // The checks above are EXPECTs, which carry on after a failure, so this restore is still
  // reached; an ASSERT would return early and leave the changes to later tests.
  for (const Saved& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

TEST(OwnerOnlyFileTest, ExclusiveCreateAndRenameNeverReplace) {
  test::ScopedTempDir tmp;
  fs::path dir = tmp.path() / "a" / "b";
  ASSERT_TRUE(create_private_directories(dir));
  // The parent made along the way must be private as well, not only the last level.
  EXPECT_EQ(test::mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(test::mode_of(dir), 0700u);

  auto one = bytes_of("one");
  auto two = bytes_of("two");
  ASSERT_TRUE(create_new_file(dir / "x", {one}));
  EXPECT_EQ(test::mode_of(dir / "x"), 0600u);
  auto again = create_new_file(dir / "x", {two});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, FileErrc::Exists);
  // A dangling link is something too: creating through it would write
  // wherever it points.
  fs::create_symlink(dir / "nowhere", dir / "link");
  auto through = create_new_file(dir / "link", {two});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, FileErrc::Exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  ASSERT_TRUE(create_new_file(dir / "y", {two}));
  auto moved = rename_no_replace(dir / "y", dir / "x");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, FileErrc::Exists);
  EXPECT_EQ(test::read_file(dir / "x"), "one");
  // This also shows that the refused rename left y in place, since it can now move to a free name.
  ASSERT_TRUE(rename_no_replace(dir / "y", dir / "z"));
  EXPECT_EQ(test::read_file(dir / "z"), "two");
  EXPECT_FALSE(fs::exists(dir / "y"));

  // The link itself counts as present although its target is missing; fs::exists would follow it
  // and say no.
  auto exists = path_exists(dir / "link");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto read = read_checked_file(dir / "link", {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, FileErrc::SymbolicLink);
}

}  // namespace
}  // namespace dz
