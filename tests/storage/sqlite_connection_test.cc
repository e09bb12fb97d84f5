#include "storage/sqlite_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "test_support/test_support.h"

namespace dz::sql {
namespace {

class KeptStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.path() / "kept.db");
    ASSERT_TRUE(opened) << opened.error().text;
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }

  // Statements of the connection that are mid-way (stepped, not reset):
  // such a statement keeps a read open on the database.
  int busy_statements() const {
    int busy = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_->raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db_->raw(), s)) {
      busy += sqlite3_stmt_busy(s) != 0;
    }
    return busy;
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<Connection> db_;
};

constexpr std::string_view kAbove = "SELECT n FROM t WHERE n > ?1 ORDER BY n";

// A kept statement handed out again starts from its first row with new
// bindings: the handle dropped mid-way reset it and ended its read.
TEST_F(KeptStatementTest, DroppedHandleResetsForTheNextUse) {
  sqlite3_stmt* kept = nullptr;
  {
    auto stmt = db_->prepare_cached(kAbove);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind({std::int64_t{0}}));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->integer(0), 1);
    EXPECT_EQ(busy_statements(), 1);
    kept = sqlite3_next_stmt(db_->raw(), nullptr);
  }
  EXPECT_EQ(busy_statements(), 0);
  auto again = db_->prepare_cached(kAbove);
  ASSERT_TRUE(again);
  EXPECT_EQ(sqlite3_next_stmt(db_->raw(), nullptr), kept);  // compiled once
  ASSERT_TRUE(again->bind({std::int64_t{1}}));
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->integer(0), 2);
}

// The same text held twice at once (one statement nested in another's
// loop): the second handle gets a statement of its own.
TEST_F(KeptStatementTest, TextHeldTwiceGetsASecondStatement) {
  auto outer = db_->prepare_cached(kAbove);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind({std::int64_t{0}}));
  int pairs = 0;
  while (*outer->step()) {
    auto inner = db_->prepare_cached(kAbove);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->bind({*outer->integer(0)}));
    while (*inner->step()) ++pairs;
  }
  EXPECT_EQ(pairs, 3);  // 1 → {2, 3}, 2 → {3}
  auto* first = sqlite3_next_stmt(db_->raw(), nullptr);
  EXPECT_EQ(sqlite3_next_stmt(db_->raw(), first), nullptr);  // only the kept one is left
}

// A text that does not compile is refused each time with SQLite's message
// and never kept; transactions run through kept statements.
TEST_F(KeptStatementTest, FailuresAreNotKeptAndTransactionsRun) {
  for (int i = 0; i < 2; ++i) {
    auto bad = db_->prepare_cached("SELEC n FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "near \"SELEC\": syntax error");
  }
  EXPECT_EQ(sqlite3_next_stmt(db_->raw(), nullptr), nullptr);

  ASSERT_TRUE(db_->execute_cached("BEGIN IMMEDIATE"));
  EXPECT_TRUE(db_->in_transaction());
  ASSERT_TRUE(db_->execute_batch("INSERT INTO t VALUES (4)"));
  ASSERT_TRUE(db_->execute_cached("ROLLBACK"));
  EXPECT_FALSE(db_->in_transaction());
  auto nested = db_->execute_cached("COMMIT");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "cannot commit - no transaction is active");
  auto count = db_->prepare_cached("SELECT count(*) FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->integer(0), 3);
}

}  // namespace
}  // namespace dz::sql
