// The five small enumerations of the control protocol and the stores.
//
// Each value travels as lower-case text; the numeric index is declaration
// order and is never sent. Reading accepts the text, or the one-member
// object form {"text": null}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/json.h"
#include "platform/result.h"

namespace dz {

enum class DeviceStatus : std::uint8_t { Pending, Allowed, Revoked };
enum class AgentProvider : std::uint8_t { Codex, Claude, Kimi, Qwen };
enum class CodexPermissionMode : std::uint8_t { Inherit, FullAccess };
enum class ResumeMode : std::uint8_t { Picker, Last, All, Session };
enum class TaskStatus : std::uint8_t { Starting, Running, Stopping, Stopped, Failed };

inline constexpr std::array<std::string_view, 3> kDeviceStatusNames{"pending", "allowed", "revoked"};
inline constexpr std::array<std::string_view, 4> kAgentProviderNames{"codex", "claude", "kimi", "qwen"};
inline constexpr std::array<std::string_view, 2> kCodexPermissionModeNames{"inherit", "full-access"};
inline constexpr std::array<std::string_view, 4> kResumeModeNames{"picker", "last", "all", "session"};
inline constexpr std::array<std::string_view, 5> kTaskStatusNames{"starting", "running", "stopping",
                                                                  "stopped", "failed"};

constexpr std::string_view wire_name(DeviceStatus v) { return kDeviceStatusNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(AgentProvider v) { return kAgentProviderNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(CodexPermissionMode v) {
  return kCodexPermissionModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ResumeMode v) { return kResumeModeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(TaskStatus v) { return kTaskStatusNames[static_cast<std::size_t>(v)]; }

/// "starting", "running" and "stopping" are active; "stopped" and "failed"
/// are finished.
constexpr bool is_active(TaskStatus s) { return static_cast<int>(s) <= static_cast<int>(TaskStatus::Stopping); }

/// "starting" and "running": active and not asked to stop.
constexpr bool is_live(TaskStatus s) { return s == TaskStatus::Starting || s == TaskStatus::Running; }

/// Exact wire text to value; nullopt for anything else (no trimming, no
/// case folding).
std::optional<DeviceStatus> device_status_from_wire(std::string_view text);
std::optional<AgentProvider> agent_provider_from_wire(std::string_view text);
std::optional<CodexPermissionMode> codex_permission_mode_from_wire(std::string_view text);
std::optional<ResumeMode> resume_mode_from_wire(std::string_view text);
std::optional<TaskStatus> task_status_from_wire(std::string_view text);

/// The refusal of parse_codex_permission_mode.
struct InvalidCodexPermissionMode {
  std::string display() const { return "invalid Codex permission mode"; }
  std::string debug() const { return "InvalidCodexPermissionMode"; }
};

Result<CodexPermissionMode, InvalidCodexPermissionMode> parse_codex_permission_mode(std::string_view text);

json::ReadResult<DeviceStatus> read_device_status(json::Reader& r);
json::ReadResult<AgentProvider> read_agent_provider(json::Reader& r);
json::ReadResult<CodexPermissionMode> read_codex_permission_mode(json::Reader& r);
json::ReadResult<ResumeMode> read_resume_mode(json::Reader& r);
json::ReadResult<TaskStatus> read_task_status(json::Reader& r);

}  // namespace dz
