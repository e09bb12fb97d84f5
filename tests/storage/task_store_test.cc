/*
 * Runs the SQLite task store against a real database file in a temporary directory and checks both
 * what its calls return and what they leave in the table. Calls go through the store's coroutine
 * interface, and run() blocks until a call has finished, so later steps of a test see the writes
 * of earlier ones. A second, plain connection to the same file plants rows and values that the
 * store's own calls cannot express or would need hundreds of steps to build. Expectations about
 * session names, active lists and pruning rest on the split between finished and unfinished
 * statuses.
 */
#include "storage/task_store.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/storage_test_util.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using test::run;

// Fields without a parameter get fixed values, so two tasks built from the same arguments compare
// equal. A test that cares about another field sets it afterwards.
ManagedTask make_task(std::string id, std::string session, TaskStatus status, std::int64_t updated_at_ms) {
  ManagedTask t;
  t.id = std::move(id);
  t.spec.session = std::move(session);
  t.spec.provider = AgentProvider::Kimi;
  t.spec.project_name = "proj";
  t.spec.working_directory = "/w/proj";
  t.status = status;
  t.detail = "";
  t.created_at_ms = 1;
  t.updated_at_ms = updated_at_ms;
  return t;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteTaskStore::open(path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may dereference
    // store_ without checking it.
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  std::filesystem::path path() const { return dir_.path() / "tavrin.db"; }

  void create_ok(ManagedTask t) {
    // The task is taken by value, so a test can keep its own copy to compare with what is read
    // back. ASSERT leaves just this helper: the calling test goes on after the recorded failure.
    auto r = run(store_->create_task(std::move(t)));
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  std::vector<std::string> ids(Task<Result<std::vector<ManagedTask>, TaskError>> list) {
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded with
    // EXPECT and gives an empty list. The order of the rows is kept because callers check the
    // sorting.
    auto r = run(std::move(list));
    EXPECT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const ManagedTask& t : *r) out.push_back(t.id);
    }
    return out;
  }

  /// Inserts finished tasks straight into the file, in one transaction.
  /// Ranks follow updated_at_ms descending, ids ascending.
  void insert_rows(const std::vector<ManagedTask>& tasks) {
    test::RawDb raw(path());
    std::string sql = "BEGIN;";
    for (const ManagedTask& t : tasks) {
      // No column list is given, so the eleven values must follow the table's column order. Id,
      // session, status and updated_at_ms come from the task; the other fields are replaced by
      // constants. Text is joined in unescaped, so ids and sessions passed here must not contain a
      // single quote.
      sql += "INSERT INTO managed_tasks VALUES ('" + t.id + "', '" + t.spec.session + "', 'codex', 'p', '/p', NULL, " +
             "'inherit', '" + std::string(wire_name(t.status)) + "', '', 1, " + std::to_string(t.updated_at_ms) + ");";
    }
    // Without the surrounding transaction each INSERT would commit by itself, 600 times in the
    // largest prune case. An empty list still forms a valid batch, "BEGIN;COMMIT;".
    raw.exec(sql + "COMMIT;");
  }
  std::set<std::string> stored_ids() {
    auto r = run(store_->list_tasks());
    EXPECT_TRUE(r.ok());
    // A set drops the order: callers compare which rows are left, not how they are sorted.
    std::set<std::string> out;
    if (r.ok()) {
      for (const ManagedTask& t : *r) out.insert(t.id);
    }
    return out;
  }

  // Declared before store_ and so destroyed after it: the store goes away while its directory
  // object still exists.
  test::ScopedTempDir dir_;
  std::optional<SqliteTaskStore> store_;
};

TEST_F(TaskStoreTest, CreatedTaskReadsBackFieldForField) {
  ManagedTask t = make_task("t1", "codex-demo", TaskStatus::Starting, 77);
  t.spec.provider = AgentProvider::Claude;
  t.spec.resume_command = "claude --resume abc";
  t.spec.codex_permission_mode = CodexPermissionMode::FullAccess;
  // Non-ASCII text and quotes here, and the negative time below, have to come back unchanged.
  t.detail = "启动中 \"quoted\"";
  t.created_at_ms = -5;
  create_ok(t);
  auto got = run(store_->get_task("t1"));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, t);

  // An unknown id is a successful read of nothing: the outer result is ok and the inner value is
  // empty.
  auto missing = run(store_->get_task("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_F(TaskStoreTest, ListsAreNewestChangeFirstWithTiesById) {
  create_ok(make_task("b", "s-b", TaskStatus::Running, 20));
  create_ok(make_task("a", "s-a", TaskStatus::Stopped, 20));
  create_ok(make_task("c", "s-c", TaskStatus::Stopping, 30));
  create_ok(make_task("d", "s-d", TaskStatus::Failed, 40));
  create_ok(make_task("e", "s-e", TaskStatus::Starting, 10));
  // Times give d (40), c (30), then a and b (both 20), then e (10). b was created before a, so
  // insertion order would put them the other way round. The active list drops d (Failed) and a
  // (Stopped) and keeps the order of the rest.
  EXPECT_EQ(ids(store_->list_tasks()), (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  EXPECT_EQ(ids(store_->list_active_tasks()), (std::vector<std::string>{"c", "b", "e"}));
}

TEST_F(TaskStoreTest, OnlyAnUnfinishedTaskHoldsItsSessionName) {
  const TaskStatus statuses[] = {TaskStatus::Starting, TaskStatus::Running, TaskStatus::Stopping, TaskStatus::Stopped,
                                 TaskStatus::Failed};
  int n = 0;
  for (TaskStatus holder : statuses) {
    SCOPED_TRACE(std::string(wire_name(holder)));
    // A session of its own for each status (s0, s1, ...) keeps a holder from an earlier round from
    // causing the refusal.
    std::string session = "s" + std::to_string(n);
    create_ok(make_task("h" + std::to_string(n), session, holder, 1));
    auto second = run(store_->create_task(make_task("n" + std::to_string(n), session, TaskStatus::Starting, 2)));
    if (is_active(holder)) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error(), TaskError::duplicate_session());
      // A refused creation must leave no row behind.
      EXPECT_FALSE(*run(store_->get_task("n" + std::to_string(n))));
    } else {
      EXPECT_TRUE(second.ok());
    }
    ++n;
  }
}

TEST_F(TaskStoreTest, ExistingIdFailsWithPrimaryKeyText) {
  create_ok(make_task("t1", "s1", TaskStatus::Stopped, 1));
  // The stored task is finished and the sessions differ, so the session rule has no reason to
  // refuse this one and the primary key is what stops it.
  auto r = run(store_->create_task(make_task("t1", "s2", TaskStatus::Starting, 2)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "task persistence failed: UNIQUE constraint failed: managed_tasks.id");
}

TEST_F(TaskStoreTest, UpdateOverwritesEveryColumnWithoutSessionCheck) {
  create_ok(make_task("t1", "s1", TaskStatus::Running, 10));
  create_ok(make_task("t2", "s2", TaskStatus::Running, 10));
  ManagedTask moved = make_task("t1", "s2", TaskStatus::Failed, 99);  // s2 is held by live t2
  moved.spec.provider = AgentProvider::Qwen;
  moved.spec.resume_command = "qwen --continue";
  moved.detail = "exited";
  moved.created_at_ms = 3;
  // t1 arrives at s2 as a Failed task, so t2 is still the one unfinished holder of that name
  // afterwards.
  ASSERT_TRUE(run(store_->update_task(moved)).ok());
  EXPECT_EQ(**run(store_->get_task("t1")), moved);

  // An update never turns into an insert. An unknown id is an error here, while the conditional
  // update answers false for it.
  auto missing = run(store_->update_task(make_task("nope", "s", TaskStatus::Running, 1)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "task not found");
}

TEST_F(TaskStoreTest, ConditionalUpdateWritesOnlyOverTheReadItWasBasedOn) {
  create_ok(make_task("t1", "s1", TaskStatus::Running, 10));
  ManagedTask stopped = make_task("t1", "s1", TaskStatus::Stopped, 20);

  struct Case {
    const char* what;
    std::string id;
    TaskStatus status;
    std::int64_t updated;
  };
  // Each row spoils one part of the matching expectation (t1, Running, 10): the status, the time
  // or the id. A mismatch is an ok result holding false, so a caller can tell a lost race from a
  // database error.
  const Case stale[] = {
      {"status changed since the read", "t1", TaskStatus::Starting, 10},
      {"updated since the read", "t1", TaskStatus::Running, 11},
      {"row gone", "gone", TaskStatus::Running, 10},
  };
  for (const Case& c : stale) {
    SCOPED_TRACE(c.what);
    ManagedTask t = stopped;
    t.id = c.id;
    auto r = run(store_->update_task_if_unchanged(t, c.status, c.updated));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(*r);
    EXPECT_EQ((**run(store_->get_task("t1"))).status, TaskStatus::Running);
  }

  // The row still holds (Running, 10), so this write goes through and changes it to (Stopped, 20).
  auto wrote = run(store_->update_task_if_unchanged(stopped, TaskStatus::Running, 10));
  ASSERT_TRUE(wrote.ok());
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(**run(store_->get_task("t1")), stopped);
  // The same expectation no longer holds after the write.
  EXPECT_FALSE(*run(store_->update_task_if_unchanged(stopped, TaskStatus::Running, 10)));
}

TEST_F(TaskStoreTest, PruneKeepsTheNewestHundredAlwaysAndFiveHundredWithinTheCutoff) {
  const std::int64_t cutoff = 1'000'000;
  auto finished = [](int count, std::int64_t newest, const std::string& prefix) {
    // rank r (1-based) gets updated_at_ms = newest - (r - 1)
    std::vector<ManagedTask> out;
    // The number in the id is the rank, and zero padding makes text order agree with it. Statuses
    // alternate, so Stopped and Failed rows have to share one ranking.
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i + 1);
      out.push_back(make_task(id, id, i % 2 ? TaskStatus::Failed : TaskStatus::Stopped, newest - i));
    }
    return out;
  };
  // Both ends are included. With `to` below `from`, as for zero survivors, the set is empty.
  auto rank_ids = [](const std::string& prefix, int from, int to) {
    std::set<std::string> out;
    for (int r = from; r <= to; ++r) {
      char id[16];
      std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), r);
      out.insert(id);
    }
    return out;
  };

  struct Case {
    const char* what;
    int count;
    std::int64_t newest;
    std::uint64_t want_deleted;
    int survivors;  // ranks 1..survivors stay
  };
  // In the first case rank 600 has cutoff + 9401, still newer than the cutoff, so the limit of 500
  // alone removes 100 rows. In the second all 150 are older, so 100 stay and 50 go.
  const Case cases[] = {
      {"600 newer than the cutoff: ranks above 500 go", 600, cutoff + 10'000, 100, 500},
      {"150 older than the cutoff: ranks above 100 go", 150, cutoff - 1, 50, 100},
      {"none finished", 0, cutoff, 0, 0},
      // rank 101 sits exactly at the cutoff and stays; rank 102 is 1 ms
      // before it and goes, as does everything older.
      {"boundary", 110, cutoff + 100, 9, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, and leftovers of one would take ranks in the next.
    test::RawDb(path()).exec("DELETE FROM managed_tasks");
    insert_rows(finished(c.count, c.newest, "f"));
    auto pruned = run(store_->prune_finished_tasks(cutoff));
    ASSERT_TRUE(pruned.ok()) << pruned.error().display();
    EXPECT_EQ(*pruned, c.want_deleted);
    // The count alone would not show that the lowest ranks were the ones removed.
    EXPECT_EQ(stored_ids(), rank_ids("f", 1, c.survivors));
  }
}

TEST_F(TaskStoreTest, PruneRanksOnlyFinishedTasksAndBreaksTiesById) {
  const std::int64_t cutoff = 1'000'000;
  std::vector<ManagedTask> rows;
  // 102 finished tasks, all old and with one update time: ids decide the
  // ranks, so "f100" and "f101" (ranks 101 and 102) go.
  for (int i = 0; i < 102; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%03d", i);
    rows.push_back(make_task(id, id, TaskStatus::Stopped, 5));
  }
  // Newer unfinished tasks never take a rank, and old ones are never pruned.
  rows.push_back(make_task("live-new", "ln", TaskStatus::Running, cutoff + 1));
  // This row and the next are older than the finished rows, whose time is 5. A prune that ignored
  // the status would rank them last and delete them.
  rows.push_back(make_task("live-old", "lo", TaskStatus::Starting, 1));
  rows.push_back(make_task("live-stopping", "ls", TaskStatus::Stopping, 2));
  insert_rows(rows);

  auto pruned = run(store_->prune_finished_tasks(cutoff));
  ASSERT_TRUE(pruned.ok()) << pruned.error().display();
  EXPECT_EQ(*pruned, 2u);
  auto left = stored_ids();
  EXPECT_EQ(left.count("f100") + left.count("f101"), 0u);
  // "f099" has rank 100, the last one kept. If "live-new" were counted it would take rank 1 and
  // push "f099" to 101.
  EXPECT_EQ(left.count("f099"), 1u);
  EXPECT_EQ(left.count("live-new") + left.count("live-old") + left.count("live-stopping"), 3u);
  EXPECT_EQ(left.size(), 103u);
}

TEST_F(TaskStoreTest, StoredEnumerationOutsideItsWireTextsFailsTheRead) {
  struct Case {
    const char* column;
    const char* value;
    const char* want;
    bool active_list_reads_it;
  };
  const Case cases[] = {
      {"provider", "gemini", "Invalid column type Text at index: 2, name: provider", true},
      {"codex_permission_mode", "sandbox", "Invalid column type Text at index: 6, name: codex_permission_mode", true},
      // An unknown status is not one of the active ones, so the active list
      // never reads that row.
      {"status", "paused", "Invalid column type Text at index: 7, name: status", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    test::RawDb(path()).exec("DELETE FROM managed_tasks");
    create_ok(make_task("good", "s-good", TaskStatus::Running, 1));
    create_ok(make_task("bad", "s-bad", TaskStatus::Running, 2));
    test::RawDb(path()).exec(std::string("PRAGMA ignore_check_constraints = ON; UPDATE managed_tasks SET ") + c.column +
                             " = '" + c.value + "' WHERE id = 'bad'");
    // One unreadable row fails the entire list instead of being left out, and the error names the
    // column with its zero-based index.
    auto all = run(store_->list_tasks());
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), TaskError::persistence(c.want));
    auto active = run(store_->list_active_tasks());
    if (c.active_list_reads_it) {
      ASSERT_FALSE(active.ok());
      EXPECT_EQ(active.error(), TaskError::persistence(c.want));
    } else {
      ASSERT_TRUE(active.ok());
      EXPECT_EQ(active->size(), 1u);
    }
    auto bad = run(store_->get_task("bad"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), std::string("task persistence failed: ") + c.want);
    // The bad row does not get in the way of reading another one by id.
    auto good = run(store_->get_task("good"));
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(*good);
  }
}

}  // namespace
}  // namespace dz
