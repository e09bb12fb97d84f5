/*
 * Checks who gets the lock file and what a refusal leaves behind, using real files, processes and
 * permissions. One test body runs a table of cases: a setup prepares the path and returns the
 * error it expects, the path's state is recorded, the lock is tried, and the outcome is compared
 * with both. Holders outlive the attempt, so a lock taken in a setup is still held when the test
 * tries it. The child holder reports over a pipe, which fixes the order of the two takes.
 */
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// The lock taken in a child process, which then waits to be killed.
class ChildHolder {
 public:
  // Unless a failure was recorded, the lock is held by the time this returns: the parent blocks
  // until the child's one byte arrives.
  explicit ChildHolder(const fs::path& lock) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto taken = LockFile::take(lock);
      const char ok = taken ? 1 : 0;
      // _exit ends the child without running the exit handlers and destructors it inherited from
      // the test program.
      if (::write(fds[1], &ok, 1) != 1 || !taken) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent's own write end is closed by now, so a child that dies early gives end of file
    // here instead of a read that blocks forever.
    char ok = 0;
    if (pid_ < 0 || ::read(fds[0], &ok, 1) != 1 || ok != 1) ADD_FAILURE() << "the child did not take the lock";
    ::close(fds[0]);
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  ~ChildHolder() { kill(); }

  pid_t pid() const { return pid_; }
  /// SIGKILL, so nothing of the child's own runs on its way out.
  void kill() {
    // -1 means no child, also after a failed fork; passed on to ::kill it would signal all the
    // processes this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Once the wait returns the child is gone and its descriptors are closed, so the next take
    // meets a dead holder.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes the destructor's call do nothing after an explicit kill().
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Keeps a setup's lock beyond the setup's return; as a local of the lambda it would be released
// before the test tries the path.
struct Holders {
  std::optional<LockFile> here;
  std::unique_ptr<ChildHolder> child;
};

struct Entry {
  bool exists = false;
  bool link = false;
  unsigned mode = 0;
  std::string content;
};

// Looks at the path itself, not at what a link leads to. A missing path gives the default Entry,
// and content stays empty for links and directories.
Entry entry_at(const fs::path& p) {
  Entry e;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return e;
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  // Drops the file type bits: 0100600 becomes 0600.
  e.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) e.content = test::read_file(p);
  return e;
}

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

TEST(LockFile, TakenOnlyWhenNobodyHoldsItAndTheFileIsTheUsersAlone) {
  test::ScopedTempDir tmp;
  struct Case {
    const char* comment;
    // Prepares the lock file's path; the error text expected, empty when
    // the lock is to be taken.
    std::function<std::string(const fs::path& lock, Holders&)> setup;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a directory that has none yet", [](const fs::path&, Holders&) { return std::string(); }},
      {"left by a holder killed with SIGKILL, its id still in the file",
       [](const fs::path& lock, Holders& h) {
         h.child = std::make_unique<ChildHolder>(lock);
         const pid_t dead = h.child->pid();
         h.child->kill();
         EXPECT_EQ(test::read_file(lock), pid_line(dead));
         return std::string();
       }},
      {"held through another open file description of this process",
       [](const fs::path& lock, Holders& h) {
         auto taken = LockFile::take(lock);
         EXPECT_TRUE(taken.ok());
         if (taken) h.here.emplace(std::move(*taken));
         return "lock file " + lock.string() + " is held by process " + std::to_string(::getpid());
       }},
      {"held by a child process",
       [](const fs::path& lock, Holders& h) {
         h.child = std::make_unique<ChildHolder>(lock);
         return "lock file " + lock.string() + " is held by process " + std::to_string(h.child->pid());
       }},
      {"a symbolic link to a file of the user's",
       [](const fs::path& lock, Holders&) {
         test::write_file(lock.string() + ".target", "1\n", 0600);
         fs::create_symlink(lock.string() + ".target", lock);
         return "lock file " + lock.string() + " is a symbolic link or not a regular file; remove it";
       }},
      {"a dangling symbolic link",
       [](const fs::path& lock, Holders&) {
         // The target is left missing on purpose: the last check of the loop shows that taking the
         // lock did not create it through the link.
         fs::create_symlink(lock.string() + ".nowhere", lock);
         return "lock file " + lock.string() + " is a symbolic link or not a regular file; remove it";
       }},
      {"a directory",
       [](const fs::path& lock, Holders&) {
         fs::create_directory(lock);
         return "lock file " + lock.string() + " is a symbolic link or not a regular file; remove it";
       }},
      {"readable by group and others",
       [](const fs::path& lock, Holders&) {
         test::write_file(lock, "1\n", 0644);
         return "permissions 0644 for lock file " + lock.string() +
                " are too open: it must not be readable or writable by group or others (chmod 600)";
       }},
      {"another user's",
       [](const fs::path& lock, Holders&) {
         test::write_file(lock, "1\n", 0600);
         EXPECT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         return "lock file " + lock.string() +
                " is owned by another user (uid 65534); it must belong to the user diverez runs as";
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // The skip returns from the whole test, not just from this round, so a case placed after one
    // that needs root would not run for other users.
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path dir = tmp.path() / std::to_string(n++);
    fs::create_directory(dir);
    const fs::path lock = dir / "serve.lock";
    Holders holders;
    const std::string expected = c.setup(lock, holders);
    const Entry before = entry_at(lock);
    const Entry target_before = entry_at(lock.string() + ".target");
    // Made under a umask that takes the owner's own write away: the file is
    // 0600 all the same.
    const mode_t umask = ::umask(0277);
    // A file created with 0600 under this umask comes out as 0400, so the mode checked below
    // cannot come from creation alone.
    auto taken = LockFile::take(lock);
    ::umask(umask);
    if (expected.empty()) {
      ASSERT_TRUE(taken.ok()) << taken.error().display();
      const Entry after = entry_at(lock);
      EXPECT_EQ(after.mode, 0600u);
      // The whole content is compared, so nothing of a dead holder's longer id may remain behind
      // the new one.
      EXPECT_EQ(after.content, pid_line(::getpid()));
      // Held now: another take is refused, and the file's own lock goes
      // with the object.
      auto again = LockFile::take(lock);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().kind, LockFileError::Kind::Held);
      // Moved into an optional so that reset() can end the lock's life here; the moved-from object
      // in `taken` must not keep it held.
      std::optional<LockFile> held(std::move(*taken));
      held.reset();
      EXPECT_TRUE(LockFile::take(lock).ok());
      continue;
    }
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().display(), expected);
    // Whatever was there is left as it was, and what a link leads to too.
    const Entry after = entry_at(lock);
    EXPECT_EQ(after.exists, before.exists);
    EXPECT_EQ(after.link, before.link);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(entry_at(lock.string() + ".target").content, target_before.content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock.string() + ".nowhere")));
  }
}

}  // namespace
}  // namespace dz
