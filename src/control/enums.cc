/*
 * Turns wire names into enum values by position: the index of a name in its table is cast to the
 * enum, so each table must list its names in the order of the enumerators. Two templates do the
 * work, one for plain text and one for a JSON reader, and the functions for each enum pick the
 * table. An unknown name gives nullopt from the first and a read error from the second.
 */
#include "control/enums.h"

namespace dz {

namespace {
// The comparison is exact, including case. A match on the third name has index 2 and returns the
// enumerator with value 2.
template <class E, std::size_t N>
std::optional<E> from_wire(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// read_enum does the matching and yields an index; its failure is passed on with the error
// unchanged.
template <class E, std::size_t N>
json::ReadResult<E> read_named(json::Reader& r, const std::array<std::string_view, N>& names,
                               std::string_view type_name) {
  auto idx = json::read_enum(r, names, type_name);
  if (!idx) return std::move(idx).failure();
  return static_cast<E>(*idx);
}
}  // namespace

std::optional<DeviceStatus> device_status_from_wire(std::string_view t) {
  return from_wire<DeviceStatus>(kDeviceStatusNames, t);
}
std::optional<AgentProvider> agent_provider_from_wire(std::string_view t) {
  return from_wire<AgentProvider>(kAgentProviderNames, t);
}
std::optional<CodexPermissionMode> codex_permission_mode_from_wire(std::string_view t) {
  return from_wire<CodexPermissionMode>(kCodexPermissionModeNames, t);
}
std::optional<ResumeMode> resume_mode_from_wire(std::string_view t) {
  return from_wire<ResumeMode>(kResumeModeNames, t);
}
std::optional<TaskStatus> task_status_from_wire(std::string_view t) {
  return from_wire<TaskStatus>(kTaskStatusNames, t);
}

// Uses the same lookup as codex_permission_mode_from_wire, but reports unknown text as a typed
// error, which does not carry the rejected text.
Result<CodexPermissionMode, InvalidCodexPermissionMode> parse_codex_permission_mode(std::string_view text) {
  if (auto m = codex_permission_mode_from_wire(text)) return *m;
  return fail(InvalidCodexPermissionMode{});
}

json::ReadResult<DeviceStatus> read_device_status(json::Reader& r) {
  return read_named<DeviceStatus>(r, kDeviceStatusNames, "DeviceStatus");
}
json::ReadResult<AgentProvider> read_agent_provider(json::Reader& r) {
  return read_named<AgentProvider>(r, kAgentProviderNames, "AgentProvider");
}
json::ReadResult<CodexPermissionMode> read_codex_permission_mode(json::Reader& r) {
  return read_named<CodexPermissionMode>(r, kCodexPermissionModeNames, "CodexPermissionMode");
}
json::ReadResult<ResumeMode> read_resume_mode(json::Reader& r) {
  return read_named<ResumeMode>(r, kResumeModeNames, "ResumeMode");
}
json::ReadResult<TaskStatus> read_task_status(json::Reader& r) {
  return read_named<TaskStatus>(r, kTaskStatusNames, "TaskStatus");
}

}  // namespace dz
