/*
 * Checks how a list of managed tasks becomes one snapshot envelope whose JSON stays within
 * TASK_SNAPSHOT_BUDGET_BYTES. The helpers measure an envelope without tasks and pad tasks to an
 * exact JSON length, so the tests can fill the budget to the byte. Active tasks go first and must
 * fit together, or the body becomes an error; finished tasks then share the room that is left.
 */
#include "control/task_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/envelope_text.h"

namespace dz::control {
namespace {

ManagedTask task(std::string id, TaskStatus status, std::size_t detail_bytes = 0) {
  ManagedTask t;
  t.id = std::move(id);
  // Reads t.id because id has just been moved from. The id is also part of the session, so one
  // more character in it lengthens the JSON by two bytes.
  t.spec = TaskSpec{"s-" + t.id, AgentProvider::Codex, "p", "/w", std::nullopt, CodexPermissionMode::Inherit};
  t.status = status;
  t.detail = std::string(detail_bytes, 'x');
  t.created_at_ms = 1700000000000;
  t.updated_at_ms = 1700000000000;
  return t;
}

std::size_t json_length(const ManagedTask& t) { return managed_task_to_json(t).size(); }

// A task whose compact JSON is exactly `length` bytes.
ManagedTask sized(std::string id, TaskStatus status, std::size_t length) {
  ManagedTask t = task(std::move(id), status);
  std::size_t plain = json_length(t);
  EXPECT_GE(length, plain);
  // An 'x' needs no JSON escape, so each one adds exactly one byte: a plain length of 200 and a
  // target of 1000 give 800 of them. The test also keeps the unsigned subtraction from wrapping
  // round, since the EXPECT above records a failure but doesn't stop the helper.
  if (length > plain) t.detail.assign(length - plain, 'x');
  return t;
}

// Length of a snapshot envelope with no tasks: every byte but the tasks.
std::size_t empty_length(std::optional<std::string> dir = std::nullopt) {
  auto e = build_task_snapshot({}, std::move(dir));
  EXPECT_TRUE(e.ok());
  return envelope_json(*e).size();
}

std::vector<std::string> ids_of(const ControlEnvelope& e) {
  std::vector<std::string> ids;
  const auto* snap = std::get_if<TaskSnapshot>(&e.body);
  EXPECT_NE(snap, nullptr);
  // ASSERT_NE can't be used in a function that returns a value, so the null case is guarded by
  // hand and yields an empty list.
  if (snap) {
    for (const ManagedTask& t : snap->tasks) ids.push_back(t.id);
  }
  return ids;
}

bool is_too_large(const ControlEnvelope& e) {
  const auto* err = std::get_if<Error>(&e.body);
  return err && err->code == "task_snapshot_too_large" &&
         err->message == "运行中的任务过多或任务信息过大，手机暂时无法读取完整任务列表。";
}

TEST(TaskSnapshot, EmptyListStillAnnouncesMonitorStatus) {
  auto e = build_task_snapshot({}, std::nullopt);
  ASSERT_TRUE(e.ok());
  std::string text = envelope_json(*e);
  // The closing braces right after true are part of the searched text, so this also shows that an
  // absent directory writes no key at all, not even a null.
  EXPECT_NE(text.find(R"("body":{"type":"task_snapshot","data":{"tasks":[],"task_monitor_status_supported":true}})"),
            std::string::npos)
      << text;

  auto with_dir = build_task_snapshot({}, "/home/u");
  ASSERT_TRUE(with_dir.ok());
  EXPECT_NE(envelope_json(*with_dir).find(R"("task_monitor_status_supported":true,"default_working_directory":"/home/u"}})"),
            std::string::npos);
}

TEST(TaskSnapshot, ActiveTasksFirstEachGroupInGivenOrder) {
  // Starting, Stopping and Running count as active, Stopped and Failed as finished. The groups are
  // interleaved so that a builder keeping the plain input order would fail.
  auto e = build_task_snapshot({task("f1", TaskStatus::Stopped), task("a1", TaskStatus::Starting),
                                task("f2", TaskStatus::Failed), task("a2", TaskStatus::Stopping),
                                task("a3", TaskStatus::Running)},
                               std::nullopt);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(ids_of(*e), (std::vector<std::string>{"a1", "a2", "a3", "f1", "f2"}));
}

TEST(TaskSnapshot, ExactlyAtTheBudgetIsSentOneByteMoreIsRefused) {
  const std::size_t room = TASK_SNAPSHOT_BUDGET_BYTES - empty_length();

  auto fits = build_task_snapshot({sized("a", TaskStatus::Running, room)}, std::nullopt);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(envelope_json(*fits).size(), TASK_SNAPSHOT_BUDGET_BYTES);
  EXPECT_EQ(ids_of(*fits), std::vector<std::string>{"a"});

  auto over = build_task_snapshot({sized("a", TaskStatus::Running, room + 1)}, std::nullopt);
  // Refusal is not a failed result: the builder still returns an envelope, with an Error as its
  // body, and that envelope must itself parse.
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(is_too_large(*over));
  EXPECT_TRUE(parse_control_envelope(envelope_json(*over)).ok());

  // Two active tasks: the comma between them counts.
  const std::size_t half = (room - 1) / 2;
  // The sum is half + 1 + (room - 1 - half) = room. The second task takes the remainder, so it
  // doesn't matter whether the division rounds down.
  auto two = build_task_snapshot(
      {sized("a", TaskStatus::Running, half), sized("b", TaskStatus::Running, room - 1 - half)}, std::nullopt);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(envelope_json(*two).size(), TASK_SNAPSHOT_BUDGET_BYTES);
  // Now the sum is room + 1. Each task would fit alone, but an active task is not dropped to make
  // room for another.
  auto two_over = build_task_snapshot(
      {sized("a", TaskStatus::Running, half), sized("b", TaskStatus::Running, room - half)}, std::nullopt);
  ASSERT_TRUE(two_over.ok());
  EXPECT_TRUE(is_too_large(*two_over));
}

TEST(TaskSnapshot, FinishedTasksFillTheRoomThatIsLeft) {
  const std::size_t room = TASK_SNAPSHOT_BUDGET_BYTES - empty_length();
  const std::size_t left = room - 1000 - 1;  // after the active task and a comma
  // The active task is counted first although it comes second in the list: 1000 + 1 + left = room.
  // Skipping f1 must not end the search, or f2 would be lost.
  auto e = build_task_snapshot({sized("f1", TaskStatus::Stopped, left + 1),  // one byte too large: skipped
                                sized("a", TaskStatus::Running, 1000),
                                sized("f2", TaskStatus::Failed, left),      // fits exactly
                                sized("f3", TaskStatus::Stopped, 1000)},    // no room left
                               std::nullopt);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(ids_of(*e), (std::vector<std::string>{"a", "f2"}));
  EXPECT_EQ(envelope_json(*e).size(), TASK_SNAPSHOT_BUDGET_BYTES);

  // A skipped task adds no comma, and the first task chosen adds none.
  auto finished_only = build_task_snapshot(
      {sized("big", TaskStatus::Stopped, room + 1), sized("f", TaskStatus::Stopped, room)}, std::nullopt);
  // An oversized finished task is left out without an error, unlike an active one. With it gone, f
  // may use the whole room.
  ASSERT_TRUE(finished_only.ok());
  EXPECT_EQ(ids_of(*finished_only), std::vector<std::string>{"f"});
  EXPECT_EQ(envelope_json(*finished_only).size(), TASK_SNAPSHOT_BUDGET_BYTES);
}

TEST(TaskSnapshot, DefaultWorkingDirectoryCountsTowardsTheBudget) {
  const std::size_t room = TASK_SNAPSHOT_BUDGET_BYTES - empty_length();
  ManagedTask exact = sized("a", TaskStatus::Running, room);
  auto with_dir = build_task_snapshot({exact}, "/w");
  ASSERT_TRUE(with_dir.ok());
  EXPECT_TRUE(is_too_large(*with_dir));
  // The same task passes without a directory, so the refusal above comes from the bytes of the
  // directory field alone.
  auto e = build_task_snapshot({exact}, std::nullopt);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(ids_of(*e), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace dz::control
