// DesktopEvent and EventKind: what the event bus carries, and the compact
// JSON in which an event leaves the daemon (written, never read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "control/json.h"
#include "control/task_records.h"
#include "storage/device_records.h"

namespace dz {

struct EventKind {
  struct DevicePending {
    DeviceRecord device;
  };
  struct DeviceChanged {
    DeviceRecord device;
  };
  struct DeviceDeleted {
    std::string id;
  };
  struct TaskChanged {
    ManagedTask task;
  };
  struct CommandFailed {
    std::string command_id;
    std::string operation;
    std::string message;
  };
  struct ServiceReady {};

  using Variant = std::variant<DevicePending, DeviceChanged, DeviceDeleted, TaskChanged, CommandFailed, ServiceReady>;

  template <class K>
  requires std::is_constructible_v<Variant, K&&> EventKind(K&& kind) : value(std::forward<K>(kind)) {}

  /// "device_pending", "device_changed", "device_deleted", "task_changed",
  /// "command_failed" or "service_ready".
  std::string_view wire_name() const;

  Variant value;
};

struct DesktopEvent {
  std::uint64_t sequence = 0;      // 1 for the first event of the process
  std::int64_t emitted_at_ms = 0;  // at publication
  EventKind kind;
};

/// {"sequence":n,"emittedAtMs":n,"kind":{"type":name,"data":{...}}}; the
/// kind of service_ready has no "data".
void write_desktop_event_json(const DesktopEvent& event, json::Writer& w);
std::string desktop_event_to_json(const DesktopEvent& event);

}  // namespace dz
