/*
 * Checks that the error codes, their wire names and their messages agree, that task errors turn
 * into the right code, and that the reply builders put these into envelopes. One table pins the
 * enum's numeric order along with both texts, so the three can't drift apart unseen. The builder
 * tests compare the message body alone, because the id and the time differ from one envelope to
 * the next.
 */
#include "control/error_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/envelope_text.h"
#include "control/reply.h"

namespace dz::control {
namespace {

// Nine of the sixteen codes share this text, so for them a peer can tell the cases apart by the
// code name but not by the message.
constexpr std::string_view kGeneric = "请求未完成，请检查输入或电脑端状态。";

TEST(ControlErrorCodes, EveryCodeHasItsNameAndMessage) {
  struct Row {
    ControlErrorCode code;
    std::string_view name;
    std::string_view message;
  };
  // The rows follow the numeric order of the enum, which the loop checks: TaskNotRunning stands at
  // index 8, so its value must be 8. A code inserted in the middle has to be inserted at the same
  // place here.
  const Row rows[] = {
      {ControlErrorCode::InvalidPeer, "invalid_peer", kGeneric},
      {ControlErrorCode::DevicePendingApproval, "device_pending_approval", "请在电脑的设备管理中允许这台手机。"},
      {ControlErrorCode::DeviceRevoked, "device_revoked", "这台设备的授权已撤销，请在电脑端恢复后重试。"},
      {ControlErrorCode::DeviceIdentityMismatch, "device_identity_mismatch", kGeneric},
      {ControlErrorCode::DesktopOnlyOperation, "desktop_only_operation", "设备授权只能在电脑端修改。"},
      {ControlErrorCode::DesktopPolicyRequired, "desktop_policy_required", "Codex 终端权限只能在电脑端设置。"},
      {ControlErrorCode::InvalidMessageDirection, "invalid_message_direction", kGeneric},
      {ControlErrorCode::InvalidTask, "invalid_task", kGeneric},
      {ControlErrorCode::TaskNotRunning, "task_not_running", "这个任务当前没有运行。"},
      {ControlErrorCode::InvalidTerminalInput, "invalid_terminal_input", kGeneric},
      {ControlErrorCode::InvalidTerminalKey, "invalid_terminal_key", kGeneric},
      {ControlErrorCode::InvalidTerminalSize, "invalid_terminal_size", kGeneric},
      {ControlErrorCode::TerminalUnavailable, "terminal_unavailable", "终端控制暂时不可用。"},
      {ControlErrorCode::DeviceServiceFailed, "device_service_failed", kGeneric},
      {ControlErrorCode::TaskServiceFailed, "task_service_failed", kGeneric},
      {ControlErrorCode::TaskSnapshotFailed, "task_snapshot_failed", "任务列表暂时无法发送到手机。"},
  };
  // A code added without a row stops the test here, before the loop can pass on an incomplete
  // table.
  ASSERT_EQ(std::size(rows), kControlErrorCodeCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].code), i);
    EXPECT_EQ(control_error_code_name(rows[i].code), rows[i].name);
    EXPECT_EQ(control_error_code_message(rows[i].code), rows[i].message) << rows[i].name;
  }
}

TEST(ControlErrorCodes, TaskErrorsMapByVariantOnly) {
  EXPECT_EQ(task_error_code(TaskError::not_found()), ControlErrorCode::TaskNotRunning);
  EXPECT_EQ(task_error_code(TaskError::duplicate_session()), ControlErrorCode::InvalidTask);
  // Runtime and persistence errors end in one code. The result is a bare enum value, so the detail
  // text given here has no way into it.
  EXPECT_EQ(task_error_code(TaskError::runtime("bridge gone")), ControlErrorCode::TaskServiceFailed);
  EXPECT_EQ(task_error_code(TaskError::persistence("disk I/O error")), ControlErrorCode::TaskServiceFailed);
}

// The part of the envelope after its fresh id and time.
std::string body_of(const ControlEnvelope& e) {
  std::string out;
  json::Writer w(out);
  write_control_message_json(e.body, w);
  return out;
}

TEST(ReplyBuilders, BuildFreshEnvelopes) {
  ControlEnvelope err = control_error_message(ControlErrorCode::TaskSnapshotFailed);
  EXPECT_EQ(body_of(err), R"({"type":"error","data":{"code":"task_snapshot_failed","message":"任务列表暂时无法发送到手机。"}})");
  // The generic text has no character that JSON must escape, so it can be joined into the expected
  // bytes as it is.
  EXPECT_EQ(body_of(control_error_message(ControlErrorCode::InvalidPeer)),
            std::string(R"({"type":"error","data":{"code":"invalid_peer","message":")") + std::string(kGeneric) + "\"}}");

  // An empty id is written as an empty string; the key is neither dropped nor turned into null.
  EXPECT_EQ(body_of(acknowledge_message("")), R"({"type":"acknowledge","data":{"message_id":""}})");
  EXPECT_EQ(body_of(command_accepted_message("c-1", "prompt")),
            R"({"type":"command_accepted","data":{"command_id":"c-1","operation":"prompt"}})");

  // Every reply has its own id, and is a whole envelope of our protocol.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ControlEnvelope e = acknowledge_message("m");
    EXPECT_EQ(e.protocol, E2EE_PROTOCOL);
    EXPECT_GT(e.sent_at_ms, 0);
    ids.insert(e.message_id);
    EXPECT_TRUE(parse_control_envelope(envelope_json(e)).ok());
  }
  // A set drops repeats, so three entries mean three different ids even though the replies had the
  // same content.
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace dz::control
