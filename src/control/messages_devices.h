// Data of the control messages about heartbeats, pairing, devices, task
// start/stop/open, snapshots, accepted commands and errors. Included by
// messages.h; use that header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/enums.h"
#include "control/message_type.h"
#include "control/task_records.h"

namespace dz::control {

struct Heartbeat {
  static constexpr MessageType kType = MessageType::Heartbeat;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct Acknowledge {
  static constexpr MessageType kType = MessageType::Acknowledge;
  std::string message_id;  // the acknowledged envelope's messageId
  friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
};

struct DeviceApprovalRequest {
  static constexpr MessageType kType = MessageType::DeviceApprovalRequest;
  std::string id;
  std::string name;
  std::string fingerprint;
  friend bool operator==(const DeviceApprovalRequest&, const DeviceApprovalRequest&) = default;
};

struct ApproveDevice {
  static constexpr MessageType kType = MessageType::ApproveDevice;
  std::string id;
  bool approve = false;
  friend bool operator==(const ApproveDevice&, const ApproveDevice&) = default;
};

struct RevokeDevice {
  static constexpr MessageType kType = MessageType::RevokeDevice;
  std::string id;
  bool revoked = false;
  friend bool operator==(const RevokeDevice&, const RevokeDevice&) = default;
};

struct DeleteDevice {
  static constexpr MessageType kType = MessageType::DeleteDevice;
  std::string id;
  friend bool operator==(const DeleteDevice&, const DeleteDevice&) = default;
};

struct DeviceStatusChanged {
  static constexpr MessageType kType = MessageType::DeviceStatusChanged;
  std::string id;
  DeviceStatus status = DeviceStatus::Pending;
  friend bool operator==(const DeviceStatusChanged&, const DeviceStatusChanged&) = default;
};

/// Its data is the grant record itself (which refuses unknown keys).
struct ResumeCredentialGranted {
  static constexpr MessageType kType = MessageType::ResumeCredentialGranted;
  ResumeCredentialGrant grant;
  friend bool operator==(const ResumeCredentialGranted&, const ResumeCredentialGranted&) = default;
};

struct StartTask {
  static constexpr MessageType kType = MessageType::StartTask;
  TaskSpec spec;
  friend bool operator==(const StartTask&, const StartTask&) = default;
};

struct LaunchTask {
  static constexpr MessageType kType = MessageType::LaunchTask;
  AgentProvider provider = AgentProvider::Codex;
  std::string cwd;
  std::optional<std::string> display_name;  // key left out when absent
  friend bool operator==(const LaunchTask&, const LaunchTask&) = default;
};

struct LaunchResumeTask {
  static constexpr MessageType kType = MessageType::LaunchResumeTask;
  AgentProvider provider = AgentProvider::Codex;
  std::string cwd;
  ResumeMode mode = ResumeMode::Picker;
  std::optional<std::string> target;  // written as null when absent
  friend bool operator==(const LaunchResumeTask&, const LaunchResumeTask&) = default;
};

struct StopTask {
  static constexpr MessageType kType = MessageType::StopTask;
  std::string task_id;
  friend bool operator==(const StopTask&, const StopTask&) = default;
};

struct OpenTask {
  static constexpr MessageType kType = MessageType::OpenTask;
  std::string task_id;
  friend bool operator==(const OpenTask&, const OpenTask&) = default;
};

struct GetTaskSnapshot {
  static constexpr MessageType kType = MessageType::GetTaskSnapshot;
  friend bool operator==(const GetTaskSnapshot&, const GetTaskSnapshot&) = default;
};

struct CommandAccepted {
  static constexpr MessageType kType = MessageType::CommandAccepted;
  std::string command_id;
  std::string operation;  // "start", "resume", "stop", "open" or "prompt"
  friend bool operator==(const CommandAccepted&, const CommandAccepted&) = default;
};

struct TaskSnapshot {
  static constexpr MessageType kType = MessageType::TaskSnapshot;
  std::vector<ManagedTask> tasks;
  // Always written; a reader that misses the key takes false (older
  // desktops), while a null is refused. The desktop writes true.
  bool task_monitor_status_supported = false;
  std::optional<std::string> default_working_directory;  // key left out when absent
  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

struct Error {
  static constexpr MessageType kType = MessageType::Error;
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace dz::control
