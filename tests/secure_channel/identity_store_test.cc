/*
 * Exercises the identity store on real files: creating, loading, adopting a left-over, rotating
 * and racing. The sealed identity lives under state/ and the key that opens it under keys/, so
 * tests can damage or replace one without the other. Each store() call builds a new object on the
 * same paths, which makes repeated calls act like restarts of the program. Most tests end by
 * listing state/, where a single identity.dpapi shows that no temporary or backup file was left
 * behind.
 */
#include "secure_channel/identity_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// The explicit length keeps the closing NUL: 24 visible characters plus one. Without it the string
// would stop at 24 bytes and no longer match the start of a stored file.
const std::string kMagic("TAVRIN-DPAPI-IDENTITY-V1\0", 25);
// Has to be the label the store itself opens with. With any other, the 31-byte key case below
// would stop at Unprotect and never reach the length check.
constexpr std::string_view kLabel = "Cobalt harbours keyring r2";

// Sorted because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  fs::path state() const { return tmp_.path() / "state"; }
  fs::path identity() const { return state() / "identity.dpapi"; }
  fs::path leftover() const { return state() / "identity.dpapi.new"; }
  // Kept beside state/, not inside it, so wiping the state directory leaves the sealing key in
  // place and the key files stay out of the listings of state/.
  SecretStore secrets() const { return SecretStore(tmp_.path() / "keys"); }
  DpapiIdentityStore store(IdentityStoreHooks hooks = {}) const {
    return DpapiIdentityStore(identity(), secrets(), std::move(hooks));
  }

  // Creates only when there is no identity yet. Once one exists, the same call loads it, and tests
  // use it that way to read back what is on disk.
  StaticKeypair create() {
    auto kp = store().load_or_create_identity();
    EXPECT_TRUE(kp) << kp.error().debug();
    return std::move(*kp);
  }

  // An identity file holding `plaintext` sealed under `label`.
  std::string sealed_file(std::string_view plaintext, std::string_view label = kLabel) {
    auto blob = secrets().protect(
        label, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
    EXPECT_TRUE(blob);
    // The sealed blob follows the magic directly, with no length field between them.
    return kMagic + std::string(blob->begin(), blob->end());
  }

  void write(const fs::path& p, const std::string& content, unsigned mode = 0600) {
    fs::create_directories(p.parent_path());
    test::write_file(p, content, mode);
  }

  // gtest builds a new fixture for each test, so no identity or sealing key carries over from one
  // to another.
  test::ScopedTempDir tmp_;
};

TEST(KeystoreErrorTest, TextsAndDebugForms) {
  struct Row {
    KeystoreError error;
    // Null means that the text is expected to be the wrapped E2eeError's own display text.
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {E2eeError(E2eeErrc::InvalidProtocol), nullptr, "Crypto(InvalidProtocol)"},
      {KeystoreErrc::Io, "could not access the Tavrin identity store", "Io"},
      {KeystoreErrc::Protect, "Windows DPAPI could not protect the Tavrin identity", "Protect"},
      {KeystoreErrc::Unprotect, "Windows DPAPI could not unlock the Tavrin identity", "Unprotect"},
      {KeystoreErrc::InvalidIdentity, "the stored Tavrin identity is invalid", "InvalidIdentity"},
      {KeystoreErrc::InvalidSecret, "the protected Tavrin secret is invalid", "InvalidSecret"},
      {KeystoreErrc::UnsafePath, "a Tavrin keystore path is a symlink or has the wrong file type", "UnsafePath"},
      {KeystoreErrc::InsecurePermissions,
       "Tavrin keystore permissions are broader than the required owner-only mode", "InsecurePermissions"},
      {KeystoreErrc::WrongOwner, "a Tavrin keystore path is not owned by the current Unix user", "WrongOwner"},
      {KeystoreErrc::Unsupported, "current-user secret protection is unavailable on this platform",
       "Unsupported"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.debug(), r.debug);
    EXPECT_EQ(r.error.display(), r.display ? std::string(r.display) : E2eeError(E2eeErrc::InvalidProtocol).display());
  }
}

TEST_F(IdentityStoreTest, CreatesAnOwnerOnlyIdentityAndReadsTheSameKeyBack) {
  EXPECT_EQ(store().identity_persistence_mode(), "unix_owner_only_file");
  StaticKeypair first = create();
  EXPECT_EQ(test::mode_of(state()), 0700u);
  EXPECT_EQ(test::mode_of(identity()), 0600u);
  std::string content = test::read_file(identity());
  EXPECT_EQ(content.substr(0, 25), kMagic);
  // The private key is sealed, never written in clear.
  SecretBytes priv = first.private_key();
  EXPECT_EQ(content.find(std::string(priv.begin(), priv.end())), std::string::npos);
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});

  StaticKeypair again = create();
  EXPECT_EQ(again.public_key(), first.public_key());
  // Loading must not seal the key again: the file stays the same byte for byte, not just the key
  // inside it.
  EXPECT_EQ(test::read_file(identity()), content);
}

TEST_F(IdentityStoreTest, ADamagedIdentityStopsLoadingAndIsNeverReplaced) {
  // Supplies the valid file that several cases alter, and creates the sealing key they depend on.
  StaticKeypair good = create();
  const std::string valid = test::read_file(identity());
  fs::path elsewhere = tmp_.path() / "elsewhere.dpapi";

  struct Case {
    const char* name;
    // Puts the damaged entry at the identity path, which the loop has emptied just before.
    std::function<void()> make;
    KeystoreError expected;
    bool root_only = false;
  };
  // The wrong magic swaps the first 24 bytes and keeps the NUL and the blob, so only the version
  // digit differs. The oversized file is padded to 16,385 bytes in total, one more than 16 KiB.
  // The 31-byte key unseals correctly and is refused only when the keypair is derived from it,
  // hence the crypto error. The damaged seal has one bit flipped in its last byte.
  const std::vector<Case> cases = {
      {"magic only", [&] { write(identity(), kMagic); }, KeystoreErrc::InvalidIdentity},
      {"wrong magic", [&] { write(identity(), "TAVRIN-DPAPI-IDENTITY-V2" + valid.substr(24)); },
       KeystoreErrc::InvalidIdentity},
      {"too large", [&] { write(identity(), valid + std::string(16385 - valid.size(), 'x')); },
       KeystoreErrc::InvalidIdentity},
      // A link, even to a valid identity, is refused: it could be swapped.
      {"symlink to a valid file",
       [&] { write(elsewhere, valid); fs::create_symlink(elsewhere, identity()); }, KeystoreErrc::InvalidIdentity},
      {"dangling symlink", [&] { fs::create_symlink(tmp_.path() / "none", identity()); },
       KeystoreErrc::InvalidIdentity},
      {"directory", [&] { fs::create_directory(identity()); }, KeystoreErrc::InvalidIdentity},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(identity().c_str(), 0600), 0); }, KeystoreErrc::UnsafePath},
      {"group readable", [&] { write(identity(), valid, 0640); }, KeystoreErrc::InsecurePermissions},
      {"another owner",
       [&] { write(identity(), valid); ASSERT_EQ(::chown(identity().c_str(), 65534, 65534), 0); },
       KeystoreErrc::WrongOwner, true},
      {"sealed under another label", [&] { write(identity(), sealed_file(std::string(32, 'k'), "other label")); },
       KeystoreErrc::Unprotect},
      {"sealed key of 31 bytes", [&] { write(identity(), sealed_file(std::string(31, 'k'))); },
       E2eeError(E2eeErrc::InvalidProtocol)},
      {"damaged seal", [&] { std::string d = valid; d.back() ^= 1; write(identity(), d); }, KeystoreErrc::Unprotect},
  };
  for (const Case& c : cases) {
    // Giving a file to another user needs root, so this case is skipped for other users.
    if (c.root_only && ::geteuid() != 0) continue;
    std::error_code ec;
    // The previous case may have left a directory here, which a plain remove could not delete once
    // filled. A symlink is removed itself, not its target.
    fs::remove_all(identity(), ec);
    fs::remove(elsewhere, ec);
    c.make();
    // symlink_status does not follow links, so only a real file is read. Opening the fifo would
    // block the test, as nothing writes to it.
    std::string before = fs::is_regular_file(fs::symlink_status(identity())) ? test::read_file(identity()) : "";
    auto r = store().load_or_create_identity();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().debug();
    // Refused again on the next start, since nothing was replaced.
    auto again = store().load_or_create_identity();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), c.expected) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(identity()), before) << c.name;
    }
    // Also covers the cases without saved content: the link, directory or fifo is still there
    // under its name and nothing was created next to it.
    EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"}) << c.name;
  }
}

TEST_F(IdentityStoreTest, ACopiedStateDirectoryWithoutTheKeyCannotUnlock) {
  create();
  const std::string before = test::read_file(identity());
  // The same identity file, but with a key store directory that does not exist.
  DpapiIdentityStore copied(identity(), SecretStore(tmp_.path() / "other-user-keys"));
  auto r = copied.load_or_create_identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeystoreError(KeystoreErrc::Unprotect));
  EXPECT_EQ(test::read_file(identity()), before);
  // Opening must not create a sealing key. A new key could never open the old file and would only
  // hide the real cause.
  EXPECT_FALSE(fs::exists(tmp_.path() / "other-user-keys"));
}

TEST_F(IdentityStoreTest, AdoptsAValidLeftOverFile) {
  // A complete identity written under the left-over name.
  DpapiIdentityStore other(tmp_.path() / "other" / "identity.dpapi", secrets());
  auto made = other.load_or_create_identity();
  ASSERT_TRUE(made);
  fs::create_directories(state());
  fs::rename(tmp_.path() / "other" / "identity.dpapi", leftover());

  StaticKeypair adopted = create();
  // An equal key shows that the left-over was taken over and not replaced by a new identity; the
  // listing shows that it was moved to the final name, not copied.
  EXPECT_EQ(adopted.public_key(), made->public_key());
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

TEST_F(IdentityStoreTest, ReplacesACorruptLeftOverWithANewIdentity) {
  // Three kinds of damage: the right magic with bytes that are no blob, no magic at all, and a
  // well-formed blob that opens only under another label.
  for (const std::string& corrupt : {kMagic + "garbage", std::string("not an identity"),
                                     sealed_file(std::string(32, 'k'), "other label")}) {
    std::error_code ec;
    fs::remove_all(state(), ec);
    write(leftover(), corrupt);
    auto kp = store().load_or_create_identity();
    ASSERT_TRUE(kp) << kp.error().debug();
    EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
    // A second load returns the same key, so the new identity was really stored and not just
    // handed back.
    EXPECT_EQ(create().public_key(), kp->public_key());
  }
}

TEST_F(IdentityStoreTest, AnUnsafeLeftOverOrKeyStoreStopsWithoutDeletingIt) {
  DpapiIdentityStore other(tmp_.path() / "other" / "identity.dpapi", secrets());
  // Besides the valid file, this creates master.key, whose mode is loosened further down.
  ASSERT_TRUE(other.load_or_create_identity());
  const std::string valid = test::read_file(tmp_.path() / "other" / "identity.dpapi");

  // A linked left-over is refused as an identity file would be.
  fs::create_directories(state());
  fs::create_symlink(tmp_.path() / "other" / "identity.dpapi", leftover());
  auto linked = store().load_or_create_identity();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), KeystoreError(KeystoreErrc::InvalidIdentity));
  EXPECT_TRUE(fs::is_symlink(leftover()));
  fs::remove(leftover());

  // A valid left-over that cannot be opened because the key store is
  // unsafe: the key store is at fault, not the file, so the file stays.
  write(leftover(), valid);
  // Mode 0644 lets group and others read the sealing key, so the store refuses to use it.
  fs::permissions(tmp_.path() / "keys" / "master.key", fs::perms(0644));
  auto blocked = store().load_or_create_identity();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), KeystoreError(KeystoreErrc::InsecurePermissions));
  EXPECT_EQ(test::read_file(leftover()), valid);
  // No new identity may appear either. It would take the place of one that becomes readable again
  // as soon as the mode of master.key is put right.
  EXPECT_FALSE(fs::exists(identity()));
}

TEST_F(IdentityStoreTest, CreationFailsAfter128TakenTemporaryNames) {
  fs::create_directories(state());
  // Temporary names carry the process id and a running number. Peeking does not advance that
  // number, so with next at 5 the loop takes 5 to 132, exactly the 128 names the store will try.
  std::uint64_t next = peek_identity_temp_counter();
  for (std::uint64_t n = next; n < next + 128; ++n) {
    write(state() / ("identity.dpapi.create." + std::to_string(::getpid()) + "." + std::to_string(n) + ".new"), "x");
  }
  auto r = store().load_or_create_identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeystoreError(KeystoreErrc::Io));
  EXPECT_FALSE(fs::exists(identity()));
  // The next attempt moves past the taken names.
  EXPECT_TRUE(store().load_or_create_identity());
}

TEST_F(IdentityStoreTest, ThreadsCreatingAtOnceShareOneIdentity) {
  for (int round = 0; round < 10; ++round) {
    std::error_code ec;
    fs::remove_all(state(), ec);
    // The sealing key goes too, so the threads race to create both files, not just the identity.
    fs::remove_all(tmp_.path() / "keys", ec);
    constexpr int kThreads = 6;
    // Each thread fills only its own slot and the slots are read after the joins, so no lock is
    // needed. An empty slot marks a thread that failed.
    std::vector<std::optional<StaticKeypair>> keys(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop changes it while threads run; the rest is by
      // reference and outlives the joins.
      threads.emplace_back([&, i] {
        DpapiIdentityStore own(identity(), secrets());
        // Nobody goes on until all six threads have arrived here, which makes the first file
        // accesses overlap as much as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto kp = own.load_or_create_identity();
        if (kp) keys[i].emplace(std::move(*kp));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(keys[i]) << "round " << round << " thread " << i;
      EXPECT_EQ(keys[i]->public_key(), keys[0]->public_key()) << "round " << round << " thread " << i;
    }
    // Threads that lose the race must remove their own temporary files.
    EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"}) << "round " << round;
    EXPECT_EQ(names_in(tmp_.path() / "keys"), std::vector<std::string>{"master.key"}) << "round " << round;
  }
}

TEST_F(IdentityStoreTest, ProcessesCreatingAtOnceShareOneIdentity) {
  constexpr int kProcesses = 4;
  int pipes[kProcesses][2];
  std::vector<pid_t> pids;
  // A read on this pipe ends only when every copy of its write end is closed. Each child therefore
  // closes its inherited copy first, or it would wait for itself, and none is released before all
  // have been forked.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    // The children inherit the same temporary name counter; the process id in the name is what
    // keeps their files apart.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // Start together: every child blocks until the parent closes the pipe.
      (void)!::read(go[0], &c, 1);
      auto kp = store().load_or_create_identity();
      // _exit skips destructors and gtest's own shutdown, which belong to the parent; the shared
      // temporary directory must not be torn down by a child.
      if (!kp) ::_exit(1);
      (void)!::write(pipes[i][1], kp->public_key().data(), kp->public_key().size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
    // The parent has just closed its write end, before the next fork. Otherwise later children
    // would inherit it and the read below might never see the end of a failed child's pipe.
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> keys;
  for (int i = 0; i < kProcesses; ++i) {
    int status = 0;
    // Waiting before reading cannot deadlock, since a 32-byte key fits in the pipe's buffer and
    // the child can exit without a reader.
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    char buf[32];
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    // A child that failed sent nothing, which gives an empty string here and fails the size check
    // below.
    keys.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  for (const std::string& k : keys) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k, keys[0]);
  }
  // The key the children agreed on must also be the one stored, not just one they passed around.
  StaticKeypair on_disk = create();
  EXPECT_EQ(std::string(on_disk.public_key().begin(), on_disk.public_key().end()), keys[0]);
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

TEST_F(IdentityStoreTest, RotationReplacesTheStoredKey) {
  StaticKeypair old = create();
  auto rotated = store().rotate_identity();
  ASSERT_TRUE(rotated) << rotated.error().debug();
  EXPECT_NE(rotated->public_key(), old.public_key());
  // A new store loads the rotated key, so the change is on disk and not only in the returned
  // value.
  EXPECT_EQ(create().public_key(), rotated->public_key());
  EXPECT_EQ(test::mode_of(identity()), 0600u);
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

TEST_F(IdentityStoreTest, RotationThatCannotReadItsFileBackRestoresTheOldOne) {
  StaticKeypair old = create();
  const std::string before = test::read_file(identity());
  // Something scribbles over the new file right after it was put in place.
  IdentityStoreHooks hooks;
  // Runs once the new file has its final name, so the rotation's own check reads back something
  // without the magic.
  hooks.after_rotation_rename = [](const fs::path& p) { test::write_file(p, "scribbled", 0600); };
  auto r = store(std::move(hooks)).rotate_identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeystoreError(KeystoreErrc::InvalidIdentity));
  // The old file comes back byte for byte, and the listing below shows that no backup remains.
  EXPECT_EQ(test::read_file(identity()), before);
  EXPECT_EQ(create().public_key(), old.public_key());
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

TEST_F(IdentityStoreTest, RotationGoesOnWithTheNewKeyWhenOnlyTheFlushFails) {
  StaticKeypair old = create();
  IdentityStoreHooks hooks;
  // Returning true makes the flush count as failed although the new file is already in place and
  // readable.
  hooks.fail_rotation_flush = [] { return true; };
  auto r = store(std::move(hooks)).rotate_identity();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_NE(r->public_key(), old.public_key());
  // The returned key and the stored one must agree. Reporting an error here would leave the caller
  // on the old key while the disk holds the new one.
  EXPECT_EQ(create().public_key(), r->public_key());
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

TEST_F(IdentityStoreTest, FailedRotationLeavesTheOldFileAndNoTemporaries) {
  create();
  const std::string before = test::read_file(identity());
  // A new identity has to be sealed with master.key, which is refused at mode 0640, so the
  // rotation fails before the stored file is replaced.
  fs::permissions(tmp_.path() / "keys" / "master.key", fs::perms(0640));
  auto r = store().rotate_identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeystoreError(KeystoreErrc::InsecurePermissions));
  // Compared as raw bytes because loading through the store would be refused for the same reason
  // while the mode stays loose.
  EXPECT_EQ(test::read_file(identity()), before);
  EXPECT_EQ(names_in(state()), std::vector<std::string>{"identity.dpapi"});
}

}  // namespace
}  // namespace dz
