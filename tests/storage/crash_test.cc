// A task writer killed with SIGKILL mid-stream leaves a sound database that
// holds every task whose commit had returned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "storage/storage_test_util.h"
#include "storage/task_store.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

struct Child {
  pid_t pid = -1;
  UniqueFd out;
};

Child spawn_writer(const std::filesystem::path& db) {
  ProcessOptions options;
  options.program = (test::bin_dir() / "storage_crash_writer").string();
  options.args = {db.string()};
  options.stdout_mode = StdioMode::Pipe;
  auto child = spawn_child(options);
  if (!child) return {};
  return Child{child->pid, std::move(child->stdout_pipe)};
}

/// Reads what is available (waiting at most `timeout`), appending complete
/// numbers to `acked`. Returns false at end of file.
bool read_acks(int fd, std::string& partial, std::vector<long>& acked, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  partial.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
    acked.push_back(std::stol(partial.substr(0, nl)));
    partial.erase(0, nl + 1);
  }
  return true;
}

TEST(CrashTest, KilledWriterLeavesEveryReturnedCommitAndASoundFile) {
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::ScopedTempDir dir;
    auto db = dir.path() / "state" / "tavrin.db";
    Child child = spawn_writer(db);
    ASSERT_GT(child.pid, 0) << "cannot start storage_crash_writer";

    // Let it commit a random number of tasks, then kill it at a random
    // instant, most likely inside a later commit.
    const std::size_t target = std::uniform_int_distribution<std::size_t>(3, 60)(rng);
    std::vector<long> acked;
    std::string partial;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (acked.size() < target && std::chrono::steady_clock::now() < deadline) {
      if (!read_acks(child.out.get(), partial, acked, std::chrono::milliseconds(200))) break;
    }
    ASSERT_GE(acked.size(), target) << "writer stopped early";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Numbers written before the kill were committed too.
    while (read_acks(child.out.get(), partial, acked, std::chrono::milliseconds(1000))) {
    }
    child.out.reset();

    auto store = SqliteTaskStore::open(db);
    ASSERT_TRUE(store.ok()) << store.error().display();
    test::RawDb raw(db);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    for (std::size_t i = 0; i < acked.size(); ++i) {
      ASSERT_EQ(acked[i], static_cast<long>(i));
    }
    auto listed = test::run(store->list_tasks());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    ASSERT_GE(listed->size(), acked.size());
    for (long i : acked) {
      auto got = test::run(store->get_task("task-" + std::to_string(i)));
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(*got) << "task-" << i << " was acknowledged but is missing";
      EXPECT_EQ((*got)->detail.size(), static_cast<std::size_t>(i % 300));
    }
  }
}

}  // namespace
}  // namespace dz
