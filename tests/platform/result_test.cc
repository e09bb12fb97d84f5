#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace dz {
namespace {

// Counts live objects so that every path through a Result (construction,
// copies, moves, assignments between the two sides) can be checked to
// destroy exactly what it built.
struct Counted {
  static inline int live = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
};

using R = Result<Counted, Counted>;

R value(const char* t) { return Counted(t); }
R error(const char* t) { return fail(Counted(t)); }

TEST(Result, EveryCopyMoveAndAssignmentKeepsItsSideAndDestroysWhatItBuilt) {
  Counted::live = 0;
  {
    R v = value("v");
    R e = error("e");
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(v->text, "v");
    EXPECT_EQ(e.error().text, "e");

    R v2 = v;             // copy of a value
    R e2 = e;             // copy of an error
    R v3 = std::move(v2);  // move of a value
    R e3 = std::move(e2);  // move of an error
    EXPECT_EQ(v3->text, "v");
    EXPECT_EQ(e3.error().text, "e");

    // Assignment across the two sides, both ways, by copy and by move.
    R a = value("a");
    a = e;
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text, "e");
    a = v;
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text, "v");
    a = std::move(e3);
    ASSERT_FALSE(a.ok());
    a = std::move(v3);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text, "v");
    const R& self = a;
    a = self;  // self-assignment keeps the value
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text, "v");

    // The error re-wrapped for another value type.
    Result<int, Counted> other = std::move(e).failure();
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text, "e");
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  Result<std::unique_ptr<int>, std::string> q = std::move(p);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(**q, 7);
  std::unique_ptr<int> taken = std::move(q).value();
  EXPECT_EQ(*taken, 7);

  Result<void, std::string> ok;
  Result<void, std::string> bad = fail(std::string("no"));
  EXPECT_TRUE(ok.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
  ok = bad;
  EXPECT_FALSE(ok.ok());
}

}  // namespace
}  // namespace dz
